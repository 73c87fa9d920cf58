/*
 * Decodes D-Bus messages into the mirror's plain types with libdbus iterators. The readers of
 * replies and object signals compare the whole signature first, so later steps can take arguments
 * in order; within variants, whose content the signature leaves open, the small typed readers
 * check for themselves and give nullopt. Object listings and InterfacesAdded share readInterfaces,
 * which rests on readProperties and forEachEntry. Introspection data is the exception, being XML
 * inside a string, and childNodes parses it.
 */
#include "platform/ble/bluez/BluezWire.h"

#include <dbus/dbus.h>

#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace platform::bluez {

namespace {

std::optional<QString> textAt(DBusMessageIter& at) {
  if (dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_STRING) return std::nullopt;
  const char* text = nullptr;
  // The pointer is into the message's own memory; fromUtf8 makes the copy that outlives it.
  dbus_message_iter_get_basic(&at, &text);
  return QString::fromUtf8(text);
}

std::optional<bool> boolAt(DBusMessageIter& at) {
  if (dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  // libdbus writes a dbus_bool_t, which is 32 bits wide, so a C++ bool would be too small a
  // target.
  dbus_bool_t value = FALSE;
  dbus_message_iter_get_basic(&at, &value);
  return value != FALSE;
}

// Any integer type, if the value fits.
std::optional<int> intAt(DBusMessageIter& at) {
  const int type = dbus_message_iter_get_arg_type(&at);
  // get_basic may not be called on a container such as an array or variant; the union below has
  // room for any basic type.
  if (!dbus_type_is_basic(type)) return std::nullopt;
  DBusBasicValue value;
  dbus_message_iter_get_basic(&at, &value);
  // The std::cmp functions compare by value across signed and unsigned: a UINT32 of 4294967295 is
  // refused as above the int range, where a plain cast would give -1.
  auto fits = [](auto wide) -> std::optional<int> {
    if (std::cmp_less(wide, std::numeric_limits<int>::min()) || std::cmp_greater(wide, std::numeric_limits<int>::max()))
      return std::nullopt;
    return static_cast<int>(wide);
  };
  switch (type) {
    case DBUS_TYPE_BYTE: return value.byt;
    case DBUS_TYPE_INT16: return value.i16;
    case DBUS_TYPE_UINT16: return value.u16;
    case DBUS_TYPE_INT32: return value.i32;
    case DBUS_TYPE_UINT32: return fits(value.u32);
    case DBUS_TYPE_INT64: return fits(value.i64);
    case DBUS_TYPE_UINT64: return fits(value.u64);
    // Basic types that are not integers end here, such as strings, doubles and booleans.
    default: return std::nullopt;
  }
}

std::optional<QByteArray> bytesAt(DBusMessageIter& at) {
  if (dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&at) != DBUS_TYPE_BYTE)
    return std::nullopt;
  DBusMessageIter array;
  dbus_message_iter_recurse(&at, &array);
  const char* data = nullptr;
  int size = 0;
  // Gives a pointer into the message, which QByteArray copies. An empty array yields an empty
  // value, not nullopt, so it still counts as present.
  dbus_message_iter_get_fixed_array(&array, &data, &size);
  return QByteArray(data, size);
}

bool named(const char* name, const char* wanted) { return std::strcmp(name, wanted) == 0; }

// Calls `take(key, value)` for each entry of the dictionary at the iterator
// whose key is of `keyType`; anything of another shape gives no entries.
template <typename Take>
void forEachEntry(DBusMessageIter& at, int keyType, Take take) {
  if (dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&at) != DBUS_TYPE_DICT_ENTRY)
    return;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&at, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    // The key is read into a char pointer below, so `keyType` must be one of the string-like
    // types, as the callers' STRING and OBJECT_PATH are.
    if (dbus_message_iter_get_arg_type(&entry) != keyType) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    // Moves from the key to the value, so `take` gets an iterator that already stands on the
    // value.
    if (dbus_message_iter_next(&entry)) take(key, entry);
  }
}

}  // namespace

// Names not listed here are skipped, and a listed one of the wrong type stays nullopt. The
// iterator must stand on the dictionary itself; if it stands on anything else, the result has no
// properties set.
Properties readProperties(DBusMessageIter& at) {
  Properties properties;
  forEachEntry(at, DBUS_TYPE_STRING, [&](const char* name, DBusMessageIter& entry) {
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) return;
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    // The storm's property first.
    if (named(name, "RSSI")) {
      properties.rssi = intAt(value);
    } else if (named(name, "ManufacturerData") || named(name, "ServiceData")) {
      // Only the presence is noted; the content is not decoded.
      properties.advertisingData = true;
    } else if (named(name, "Name")) {
      properties.name = textAt(value);
    } else if (named(name, "Connected")) {
      properties.connected = boolAt(value);
    } else if (named(name, "ServicesResolved")) {
      properties.servicesResolved = boolAt(value);
    } else if (named(name, "Value")) {
      properties.value = bytesAt(value);
    } else if (named(name, "Address")) {
      properties.address = textAt(value);
    } else if (named(name, "UUID")) {
      properties.uuid = textAt(value);
    } else if (named(name, "Powered")) {
      properties.powered = boolAt(value);
    } else if (named(name, "PowerState")) {
      properties.powerState = textAt(value);
    } else if (named(name, "Discovering")) {
      properties.discovering = boolAt(value);
    }
  });
  return properties;
}

// Interfaces that the mirror does not keep are entered too, with whichever of the known properties
// they happen to carry.
InterfaceMap readInterfaces(DBusMessageIter& at) {
  InterfaceMap interfaces;
  forEachEntry(at, DBUS_TYPE_STRING, [&](const char* name, DBusMessageIter& properties) {
    interfaces.insert(QString::fromUtf8(name), readProperties(properties));
  });
  return interfaces;
}

ObjectMap managedObjects(const BusMessage& reply) {
  ObjectMap objects;
  DBusMessageIter at;
  // The signature reads as path to interface to property name to variant. An error or another
  // shape gives an empty map, which the caller cannot tell from a listing without objects.
  if (reply.isError() || std::strcmp(reply.signature(), "a{oa{sa{sv}}}") != 0 ||
      !dbus_message_iter_init(reply.raw(), &at))
    return objects;
  forEachEntry(at, DBUS_TYPE_OBJECT_PATH, [&](const char* path, DBusMessageIter& interfaces) {
    objects.insert(QString::fromUtf8(path), readInterfaces(interfaces));
  });
  return objects;
}

// Unlike managedObjects, this keeps failure apart from emptiness: nullopt is an error or another
// shape, while an empty dictionary gives Properties with nothing set.
std::optional<Properties> propertyMap(const BusMessage& reply) {
  DBusMessageIter at;
  if (reply.isError() || std::strcmp(reply.signature(), "a{sv}") != 0 || !dbus_message_iter_init(reply.raw(), &at))
    return std::nullopt;
  return readProperties(at);
}

QString introspection(const BusMessage& reply) { return text(reply).value_or(QString()); }

std::optional<QString> text(const BusMessage& reply) {
  DBusMessageIter at;
  if (reply.isError() || std::strcmp(reply.signature(), "s") != 0 || !dbus_message_iter_init(reply.raw(), &at))
    return std::nullopt;
  return textAt(at);
}

namespace {

constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";

// Does not check the type, so the caller must have matched a signature with an object path at this
// position.
QString objectPath(DBusMessageIter& at) {
  const char* path = nullptr;
  dbus_message_iter_get_basic(&at, &path);
  return QString::fromUtf8(path);
}

// The interfaces the mirror keeps, without a copy each time.
QString interfaceName(const char* name) {
  // Returning one of the shared constants only raises a reference count, where fromUtf8 would
  // allocate a new string for each signal.
  for (const QString* known : {&deviceInterface, &adapterInterface, &characteristicInterface, &serviceInterface}) {
    if (*known == QLatin1String(name)) return *known;
  }
  return QString::fromUtf8(name);
}

}  // namespace

ObjectSignal objectSignal(const BusMessage& signal) {
  DBusMessageIter at;
  const char* signature = signal.signature();
  if (signal.isSignal("org.freedesktop.DBus.Properties", "PropertiesChanged")) {
    if (std::strcmp(signature, "sa{sv}as") != 0 || !dbus_message_iter_init(signal.raw(), &at)) return {};
    PropertiesChange change;
    // The changed object is the one that sends this signal, so its path is in the header. The two
    // object manager signals below come from the manager and name the object in their first
    // argument.
    change.path = signal.path();
    const char* interface = nullptr;
    dbus_message_iter_get_basic(&at, &interface);
    change.interface = interfaceName(interface);
    dbus_message_iter_next(&at);
    change.changed = readProperties(at);
    // readProperties walks with iterators of its own and leaves `at` on the dictionary, so the
    // step to the list of invalidated names is still needed.
    dbus_message_iter_next(&at);
    change.invalidated = readStrings(at);
    return change;
  }
  if (signal.isSignal(objectManager, "InterfacesAdded")) {
    if (std::strcmp(signature, "oa{sa{sv}}") != 0 || !dbus_message_iter_init(signal.raw(), &at)) return {};
    InterfacesAdded added;
    added.path = objectPath(at);
    dbus_message_iter_next(&at);
    added.interfaces = readInterfaces(at);
    return added;
  }
  if (signal.isSignal(objectManager, "InterfacesRemoved")) {
    if (std::strcmp(signature, "oas") != 0 || !dbus_message_iter_init(signal.raw(), &at)) return {};
    InterfacesRemoved removed;
    removed.path = objectPath(at);
    dbus_message_iter_next(&at);
    removed.interfaces = readStrings(at);
    return removed;
  }
  return {};
}

// Matches only the argument types, not the signal's name, so the caller must know it has a change
// of owner. In D-Bus an empty new owner means that the name was given up, an empty old one that it
// was free before.
std::optional<OwnerChange> ownerChange(const BusMessage& signal) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (!dbus_message_get_args(signal.raw(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                             DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID))
    return std::nullopt;
  return OwnerChange{QString::fromUtf8(name), QString::fromUtf8(oldOwner), QString::fromUtf8(newOwner)};
}

namespace {

// These are the characters D-Bus allows in one element of an object path. A name with a slash or
// an empty one is refused, so an accepted name can be appended to the parent's path as a single
// step.
bool isPathElement(const QString& name) {
  return !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
  });
}

}  // namespace

// Only the top node's own children: <node><node name="service0010"/></node>.
QStringList childNodes(const QString& xml) {
  QStringList names;
  QXmlStreamReader reader(xml);
  int depth = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      // In <node><interface name="a"/><node name="service0010"><node
      // name="char0011"/></node></node> the interface is at depth 2 but no node, and char0011 is
      // at depth 3, so only service0010 is taken. A self-closing element also reports its end,
      // which keeps the depth balanced.
      if (depth == 2 && reader.name() == QLatin1String("node")) {
        const QString name = reader.attributes().value(QLatin1String("name")).toString();
        if (isPathElement(name)) names << name;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  // XML that breaks off or is malformed gives no names at all, not the part read before the error.
  return reader.hasError() ? QStringList{} : names;
}

}  // namespace platform::bluez
