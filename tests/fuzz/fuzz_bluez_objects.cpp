// Whatever bluetoothd's object manager sends (objects of any interface at any
// path, properties of any name and any type, removals in any order) goes
// into the mirror of its objects: nothing crashes, and what the mirror then
// says stays consistent.
#include <fuzzer/FuzzedDataProvider.h>

#include <QDBusObjectPath>

#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "platform/ble/bluez/BluezObjects.h"

namespace {

using platform::bluez::BluezObjects;

const char* const paths[] = {
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01",
    "/org/bluez/hci1/dev_C4_7F_51_0A_12_01",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01/service0010",
    "/org/bluez/hci0/dev_C4_7F_51_0A_12_01/service0010/char0011",
    "/org/bluez/hci0/dev_",
    "/org/bluez/",
    "/",
    "",
};
const char* const interfaces[] = {
    "org.bluez.Adapter1",
    "org.bluez.Device1",
    "org.bluez.GattService1",
    "org.bluez.GattCharacteristic1",
    "org.freedesktop.DBus.Properties",
    "",
};
const char* const names[] = {"Address",     "Name", "RSSI",  "Connected",        "ServicesResolved", "Powered",
                             "Discovering", "UUID", "Value", "ManufacturerData", "ServiceData",      ""};

QString text(FuzzedDataProvider& in) { return fuzzText(in, 48); }

template <std::size_t N>
QString pick(FuzzedDataProvider& in, const char* const (&from)[N]) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return text(in);
  return QString::fromLatin1(from[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)]);
}

QVariant value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, 12)) {
    case 0: return text(in);
    case 1: return QVariant::fromValue(in.ConsumeIntegral<qint16>());
    case 2: return QVariant::fromValue(in.ConsumeIntegral<quint32>());
    case 3: return QVariant::fromValue(in.ConsumeIntegral<qlonglong>());
    case 4: return QVariant::fromValue(in.ConsumeIntegral<qulonglong>());
    case 5: return in.ConsumeBool();
    case 6: return QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    case 7: return QVariant();
    case 8: return QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/bluez/hci0")));
    case 9: return in.ConsumeFloatingPoint<double>();
    case 10: return QStringList{text(in), text(in)};
    default: {
      QVariantMap map;
      for (int n = in.ConsumeIntegralInRange(0, depth < 2 ? 3 : 0); n > 0; --n)
        map.insert(text(in), value(in, depth + 1));
      return map;
    }
  }
}

QVariantMap properties(FuzzedDataProvider& in) {
  QVariantMap map;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) map.insert(pick(in, names), value(in, 0));
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  BluezObjects objects;
  objects.setListener({
      .adapterAdded =
          [&](const QString& path) {
            if (!objects.adapter(path)) std::abort();
          },
      .adapterRemoved =
          [&](const QString& path) {
            if (objects.adapter(path)) std::abort();
          },
      .discoveringChanged = [](const QString&, bool) {},
      .advertisement =
          [&](const QString& path) {
            const BluezObjects::Device* device = objects.device(path);
            if (!device || !device->rssi || *device->rssi == 0) std::abort();  // heard means: with a strength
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
  while (in.remaining_bytes() > 0) {
    const QString path = pick(in, paths);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        platform::bluez::InterfaceMap added;
        for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) added.insert(pick(in, interfaces), properties(in));
        objects.interfacesAdded(path, added);
        break;
      }
      case 1: objects.interfacesRemoved(path, {pick(in, interfaces), pick(in, interfaces)}); break;
      case 2: objects.propertiesChanged(path, pick(in, interfaces), properties(in), {pick(in, names)}); break;
      default: objects.clear(); break;
    }
    // Every device hangs under a known adapter's path, and look-ups answer.
    for (const auto& [devicePath, device] : objects.devices()) {
      if (!devicePath.startsWith(device.adapterPath + QLatin1Char('/'))) std::abort();
    }
    (void)objects.characteristicPath(path, text(in), text(in));
    (void)objects.devicePath(path, text(in));
  }
  return 0;
}
