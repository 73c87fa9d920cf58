// Whatever bluetoothd's object manager sends (signals and answers of any
// shape, objects of any interface at any path, properties of any name and
// any type, removals in any order) is read off the wire into the mirror of
// its objects: nothing crashes, and what the mirror then says stays
// consistent.
#include <dbus/dbus.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BluezSignals.h"
#include "platform/ble/bluez/BluezWire.h"
#include "platform/ble/bluez/BusMessage.h"

namespace {

using platform::bluez::BluezObjects;
using platform::bluez::BusMessage;

// These paths nest from adapter to device, service and characteristic, so separate messages often
// meet at the same object: one adds it, another changes it, a third removes it. The same device
// name hangs under both adapters, and the last three entries are a device prefix with nothing
// after it and two paths above the adapters.
const char* const paths[] = {
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01",
    "/org/bluez/hci1/dev_C4_7F_51_0A_12_01",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01/service0010",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01/service0010/char0011",
    "/org/bluez/hci0/dev_",
    "/org/bluez",
    "/",
};
// appendStrings takes an array of exactly six entries, so adding or removing one here means
// changing its parameter too.
const char* const interfaces[] = {
    "org.bluez.Adapter1",
    "org.bluez.Device1",
    "org.bluez.GattService1",
    "org.bluez.GattCharacteristic1",
    "org.freedesktop.DBus.Properties",
    "",
};
// The name and the type of its value are drawn separately, so RSSI may arrive as a string or
// Connected as a byte array.
const char* const names[] = {"Address",     "Name", "RSSI",  "Connected",        "ServicesResolved", "Powered",
                             "Discovering", "UUID", "Value", "ManufacturerData", "ServiceData",      ""};

// Decoding to QString and encoding again turns broken sequences into U+FFFD, since a D-Bus string
// must be valid UTF-8. The result can be longer than the 48 bytes read: a lone 0xFF becomes three
// bytes.
std::string text(FuzzedDataProvider& in) { return fuzzText(in, 48).toUtf8().toStdString(); }

// N is deduced from the array, so the index stays within whichever table is passed.
template <std::size_t N>
std::string pick(FuzzedDataProvider& in, const char* const (&from)[N]) {
  // One value in eight is free text instead of a table entry. Once the input is used up, the
  // provider returns the lower bound, 0, so this branch is taken and yields an empty string.
  if (in.ConsumeIntegralInRange(0, 7) == 0) return text(in);
  return from[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// libdbus refuses to build a message with a malformed path, so free text that is no valid path
// becomes "/". An empty string, as pick returns at the end of the input, does so too.
std::string path(FuzzedDataProvider& in) {
  std::string chosen = pick(in, paths);
  return dbus_validate_path(chosen.c_str(), nullptr) ? chosen : "/";
}

// For strings and object paths libdbus wants the address of the char pointer, not the pointer
// itself. It copies the text, so `value` may be a temporary. With DBUS_TYPE_OBJECT_PATH the value
// must already be a valid path, which is why callers take it from path().
void appendString(DBusMessageIter& to, int type, const std::string& value) {
  const char* data = value.c_str();
  dbus_message_iter_append_basic(&to, type, &data);
}

// One value of a random type, as the body of a variant.
void appendVariant(DBusMessageIter& to, FuzzedDataProvider& in, int depth) {
  DBusMessageIter variant;
  // `signature` must name the same type as `type`, since the variant is declared with one and
  // filled with the other. `value` points to the value itself, which for string types is the char
  // pointer.
  auto basic = [&](int type, const char* signature, const void* value) {
    dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&to, &variant);
  };
  // The range goes to 13 but the cases end at 11, so 12 and 13 both reach the default and nested
  // dictionaries come up twice as often as another type. Exhausted input gives 0, an empty string.
  switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0: {
      const std::string s = text(in);
      const char* data = s.c_str();
      basic(DBUS_TYPE_STRING, "s", &data);
      return;
    }
    case 1: {
      const dbus_int16_t v = in.ConsumeIntegral<dbus_int16_t>();
      basic(DBUS_TYPE_INT16, "n", &v);
      return;
    }
    case 2: {
      const dbus_uint32_t v = in.ConsumeIntegral<dbus_uint32_t>();
      basic(DBUS_TYPE_UINT32, "u", &v);
      return;
    }
    case 3: {
      const dbus_int64_t v = in.ConsumeIntegral<dbus_int64_t>();
      basic(DBUS_TYPE_INT64, "x", &v);
      return;
    }
    case 4: {
      const dbus_uint64_t v = in.ConsumeIntegral<dbus_uint64_t>();
      basic(DBUS_TYPE_UINT64, "t", &v);
      return;
    }
    case 5: {
      // dbus_bool_t is 32 bits wide, and libdbus reads that many from the address given, so a C++
      // bool cannot be passed in its place.
      const dbus_bool_t v = in.ConsumeBool() ? TRUE : FALSE;
      basic(DBUS_TYPE_BOOLEAN, "b", &v);
      return;
    }
    case 6: {
      const std::string bytes = in.ConsumeRandomLengthString(64);
      dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, "ay", &variant);
      DBusMessageIter array;
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &array);
      const char* data = bytes.data();
      // A fixed array is appended in one call, from the address of the data pointer and a count of
      // elements. Zero bytes give an empty array, which is still a valid "ay".
      dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
      dbus_message_iter_close_container(&variant, &array);
      dbus_message_iter_close_container(&to, &variant);
      return;
    }
    case 7: {
      const char* data = "/org/bluez/hci0";
      basic(DBUS_TYPE_OBJECT_PATH, "o", &data);
      return;
    }
    case 8: {
      const double v = in.ConsumeFloatingPoint<double>();
      basic(DBUS_TYPE_DOUBLE, "d", &v);
      return;
    }
    case 9: {
      const unsigned char v = in.ConsumeIntegral<unsigned char>();
      basic(DBUS_TYPE_BYTE, "y", &v);
      return;
    }
    case 10: {
      dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, "as", &variant);
      DBusMessageIter array;
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) appendString(array, DBUS_TYPE_STRING, text(in));
      dbus_message_iter_close_container(&variant, &array);
      dbus_message_iter_close_container(&to, &variant);
      return;
    }
    case 11: {
      const dbus_int32_t v = in.ConsumeIntegral<dbus_int32_t>();
      basic(DBUS_TYPE_INT32, "i", &v);
      return;
    }
    default: {  // a{sv} inside the variant, as ManufacturerData nests
      dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, "a{sv}", &variant);
      DBusMessageIter array;
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{sv}", &array);
      // The depth limit ends the recursion. Properties start at depth 0, so dictionaries at depths
      // 0 and 1 hold up to three entries, while one at depth 2 draws from 0 to 0 and stays empty.
      for (int n = in.ConsumeIntegralInRange(0, depth < 2 ? 3 : 0); n > 0; --n) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        appendString(entry, DBUS_TYPE_STRING, text(in));
        appendVariant(entry, in, depth + 1);
        dbus_message_iter_close_container(&array, &entry);
      }
      dbus_message_iter_close_container(&variant, &array);
      dbus_message_iter_close_container(&to, &variant);
      return;
    }
  }
}

// Writes an a{sv} of up to six entries. Names are drawn independently, so one may occur twice in a
// message with values of different types.
void appendProperties(DBusMessageIter& to, FuzzedDataProvider& in) {
  DBusMessageIter array;
  dbus_message_iter_open_container(&to, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    appendString(entry, DBUS_TYPE_STRING, pick(in, names));
    appendVariant(entry, in, 0);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&to, &array);
}

// There is at least one interface, even when the input has run out: then it has an empty name and
// no properties.
void appendInterfaces(DBusMessageIter& to, FuzzedDataProvider& in) {
  DBusMessageIter array;
  dbus_message_iter_open_container(&to, DBUS_TYPE_ARRAY, "{sa{sv}}", &array);
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    appendString(entry, DBUS_TYPE_STRING, pick(in, interfaces));
    appendProperties(entry, in);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&to, &array);
}

void appendStrings(DBusMessageIter& to, FuzzedDataProvider& in, const char* const (&from)[6]) {
  DBusMessageIter array;
  dbus_message_iter_open_container(&to, DBUS_TYPE_ARRAY, "s", &array);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) appendString(array, DBUS_TYPE_STRING, pick(in, from));
  dbus_message_iter_close_container(&to, &array);
}

// A signal of bluetoothd, mostly of the right shape; now and then one whose
// arguments are of another shape altogether.
BusMessage signal(FuzzedDataProvider& in) {
  const int kind = in.ConsumeIntegralInRange(0, 2);
  // The path is drawn for all three kinds, but only PropertiesChanged is sent from it; the object
  // manager's signals come from "/" and carry their object in the body.
  const std::string at = path(in);
  DBusMessage* message =
      kind == 0 ? dbus_message_new_signal(at.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged")
                : dbus_message_new_signal("/", "org.freedesktop.DBus.ObjectManager",
                                          kind == 1 ? "InterfacesAdded" : "InterfacesRemoved");
  BusMessage signal = BusMessage::adopt(message);
  DBusMessageIter to;
  dbus_message_iter_init_append(message, &to);
  // One signal in sixteen has a single variant as its whole body, so the reader meets a signature
  // that fits none of the three signals.
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    appendVariant(to, in, 0);
    return signal;
  }
  // The bodies follow the signatures of the real signals: "sa{sv}as" for PropertiesChanged,
  // "oa{sa{sv}}" for InterfacesAdded and "oas" for InterfacesRemoved.
  switch (kind) {
    case 0:
      appendString(to, DBUS_TYPE_STRING, pick(in, interfaces));
      appendProperties(to, in);
      appendStrings(to, in, interfaces);
      break;
    case 1: {
      const std::string object = path(in);
      appendString(to, DBUS_TYPE_OBJECT_PATH, object);
      appendInterfaces(to, in);
      break;
    }
    default: {
      const std::string object = path(in);
      appendString(to, DBUS_TYPE_OBJECT_PATH, object);
      appendStrings(to, in, interfaces);
      break;
    }
  }
  return signal;
}

// An answer to GetManagedObjects, taken in as the bus does at start.
void managedObjects(BluezObjects& objects, FuzzedDataProvider& in) {
  DBusMessage* message = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
  const BusMessage reply = BusMessage::adopt(message);
  DBusMessageIter to;
  dbus_message_iter_init_append(message, &to);
  DBusMessageIter array;
  dbus_message_iter_open_container(&to, DBUS_TYPE_ARRAY, "{oa{sa{sv}}}", &array);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    appendString(entry, DBUS_TYPE_OBJECT_PATH, path(in));
    appendInterfaces(entry, in);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&to, &array);
  // The answer describes the whole tree, so the mirror is emptied first; otherwise objects that
  // the answer no longer names would stay beside the new ones.
  objects.clear();
  const platform::bluez::ObjectMap all = platform::bluez::managedObjects(reply);
  for (auto it = all.cbegin(); it != all.cend(); ++it) objects.interfacesAdded(it.key(), it.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  BluezObjects objects;
  // The checks run inside the callbacks, so they also fix the order of work in the mirror: an
  // object must be stored before its arrival is announced, and gone before its removal is. An
  // abort is what the fuzzer records as a failure.
  objects.setListener({
      .adapterAdded =
          [&](const QString& path) {
            if (!objects.adapter(path)) std::abort();
          },
      .adapterRemoved =
          [&](const QString& path) {
            if (objects.adapter(path)) std::abort();
          },
      .poweredChanged =
          [&](const QString& path, bool powered) {
            const BluezObjects::Adapter* adapter = objects.adapter(path);
            if (!adapter || adapter->powered != powered) std::abort();
          },
      .discoveringChanged = [](const QString&, bool) {},
      .advertisement =
          [&](const QString& path, const BluezObjects::Device& heard) {
            // Addresses are compared, not contents: a copy of the record with equal fields would
            // fail.
            const BluezObjects::Device* device = objects.device(path);
            // Heard means: with a strength, and the mirror's own record.
            if (device != &heard || !device->rssi || *device->rssi == 0) std::abort();
          },
      .deviceChanged =
          [&](const QString& path) {
            if (!objects.device(path)) std::abort();
          },
      .deviceRemoved =
          [&](const QString& path) {
            if (objects.device(path)) std::abort();
          },
      .valueChanged =
          [&](const QString& path, const QByteArray&) {
            if (!objects.characteristic(path)) std::abort();
          },
  });
  // One mirror serves the whole input, so later messages act on what earlier ones left. The draw
  // below consumes input whenever some is left, so the loop ends.
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      managedObjects(objects, in);
    } else {
      const BusMessage message = signal(in);
      // The wire form and back, as the bus delivers it.
      DBusMessage* sent = message.raw();
      // A message that no connection has sent has serial 0, which the wire format forbids, so
      // reading it back would fail. Any other number will do.
      dbus_message_set_serial(sent, 1);
      char* wire = nullptr;
      int length = 0;
      if (!dbus_message_marshal(sent, &wire, &length)) std::abort();
      // QByteArray copies the bytes, so the buffer can be released at once, with dbus_free because
      // libdbus allocated it.
      const BusMessage received = BusMessage::fromWire(QByteArray(wire, length));
      dbus_free(wire);
      // libdbus wrote these bytes itself, so failing to read them is an error even when the body
      // has an unexpected shape.
      if (received.isNull()) std::abort();
      (void)platform::bluez::applySignal(objects, received);
    }
    // Every device hangs under a known adapter's path, and look-ups answer.
    for (const auto& [devicePath, device] : objects.devices()) {
      // The slash makes the prefix end at a whole path element: without it a device under
      // /org/bluez/hci10 would pass as one of /org/bluez/hci1.
      if (!devicePath.startsWith(device.adapterPath + QLatin1Char('/'))) std::abort();
    }
    (void)objects.characteristicPath(QString::fromStdString(path(in)), fuzzText(in, 48), fuzzText(in, 48));
    (void)objects.devicePath(QString::fromStdString(path(in)), fuzzText(in, 48));
  }
  return 0;
}
