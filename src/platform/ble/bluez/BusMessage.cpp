/*
 * Holds one counted reference to a libdbus message, builds calls and local errors from Qt values,
 * and reads replies and signals back. The pointer may be null, after a failed parse or a move for
 * instance; the reading methods then return empty or false, but appending needs a real message.
 * Arguments go in through a recursive writer that picks the D-Bus type from the QVariant's own
 * type.
 */
#include "platform/ble/bluez/BusMessage.h"

#include <dbus/dbus.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace platform::bluez {
namespace {

QString text(const char* utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

void appendValue(DBusMessageIter& to, const QVariant& value, bool inVariant);

// `value` is the address of the value, so for a string it is the address of the char pointer. A
// variant has to declare its content first: a string gets the signature "s", then the text, and is
// closed before its parent.
void appendBasic(DBusMessageIter& to, int type, const void* value, bool inVariant) {
  if (!inVariant) {
    dbus_message_iter_append_basic(&to, type, value);
    return;
  }
  const char signature[2] = {static_cast<char>(type), '\0'};
  DBusMessageIter variant;
  dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, value);
  dbus_message_iter_close_container(&to, &variant);
}

// The QVariant's exact type decides, with no conversion: a plain int is refused, and a caller that
// needs an INT16 must pass a qint16. A map holding "k" = true becomes an a{sv} with one entry, the
// string "k" and a variant of type b.
void appendValue(DBusMessageIter& to, const QVariant& value, bool inVariant) {
  switch (value.metaType().id()) {
    case QMetaType::QString: {
      const QByteArray utf8 = value.toString().toUtf8();
      const char* data = utf8.constData();
      appendBasic(to, DBUS_TYPE_STRING, &data, inVariant);
      return;
    }
    case QMetaType::Short: {
      const dbus_int16_t number = value.value<qint16>();
      appendBasic(to, DBUS_TYPE_INT16, &number, inVariant);
      return;
    }
    case QMetaType::Bool: {
      // dbus_bool_t is 32 bits wide, and libdbus reads that many through the pointer, so the
      // address of a C++ bool would not do.
      const dbus_bool_t flag = value.toBool() ? TRUE : FALSE;
      appendBasic(to, DBUS_TYPE_BOOLEAN, &flag, inVariant);
      return;
    }
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      DBusMessageIter variant;
      DBusMessageIter* into = &to;
      // Within a variant two containers are open, the variant ("ay") and the array ("y"), and they
      // must be closed from the inside out.
      if (inVariant) {
        dbus_message_iter_open_container(&to, DBUS_TYPE_VARIANT, "ay", &variant);
        into = &variant;
      }
      DBusMessageIter array;
      dbus_message_iter_open_container(into, DBUS_TYPE_ARRAY, "y", &array);
      const char* data = bytes.constData();
      dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
      dbus_message_iter_close_container(into, &array);
      if (inVariant) dbus_message_iter_close_container(&to, &variant);
      return;
    }
    case QMetaType::QVariantMap: {
      // A map as a map's value ends in the exception below, so the recursion goes no deeper than
      // one map.
      if (inVariant) break;
      const QVariantMap map = value.toMap();
      DBusMessageIter array;
      dbus_message_iter_open_container(&to, DBUS_TYPE_ARRAY, "{sv}", &array);
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        appendValue(entry, it.key(), false);
        appendValue(entry, it.value(), true);
        dbus_message_iter_close_container(&array, &entry);
      }
      dbus_message_iter_close_container(&to, &array);
      return;
    }
    default: break;
  }
  throw std::invalid_argument(QStringLiteral("D-Bus argument of type %1 not supported")
                                  .arg(QString::fromLatin1(value.typeName()))
                                  .toStdString());
}

}  // namespace

// Takes over the caller's reference without adding one. A message that is only borrowed must be
// referenced first, as the signal filter of BusConnection does.
BusMessage BusMessage::adopt(DBusMessage* message) { return BusMessage(message); }

BusMessage BusMessage::methodCall(const QString& destination, const QString& path, const QString& interface,
                                  const QString& method) {
  // libdbus aborts on an invalid path, and paths are made of what bluetoothd
  // sent (the nodes that it introspects).
  const QByteArray pathUtf8 = path.toUtf8();
  if (!dbus_validate_path(pathUtf8.constData(), nullptr))
    throw std::invalid_argument("D-Bus call to an invalid object path: " + pathUtf8.toStdString());
  // The temporary UTF-8 buffers live until the end of this statement, which is enough because
  // libdbus copies the strings.
  DBusMessage* message = dbus_message_new_method_call(destination.toUtf8().constData(), pathUtf8.constData(),
                                                      interface.toUtf8().constData(), method.toUtf8().constData());
  if (!message) throw std::bad_alloc();
  return BusMessage(message);
}

// Puts the text in as the first string argument, where errorMessage() looks for it, so handlers
// treat a local error like one from the bus.
BusMessage BusMessage::localError(const char* name, const char* text) {
  DBusMessage* message = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
  if (!message) throw std::bad_alloc();
  dbus_message_set_error_name(message, name);
  dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return BusMessage(message);
}

// Bytes that don't parse give a null message; the reason is dropped with the error.
BusMessage BusMessage::fromWire(const QByteArray& bytes) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* message = dbus_message_demarshal(bytes.constData(), static_cast<int>(bytes.size()), &error);
  dbus_error_free(&error);
  return BusMessage(message);
}

// Both copies refer to the same libdbus message, so what is appended through one shows in the
// other.
BusMessage::BusMessage(const BusMessage& other) : message_(other.message_) {
  if (message_) dbus_message_ref(message_);
}

// The previous message is released when `copy` goes out of scope; assigning an object to itself
// leaves the count as it was.
BusMessage& BusMessage::operator=(const BusMessage& other) {
  BusMessage copy(other);
  std::swap(message_, copy.message_);
  return *this;
}

BusMessage::BusMessage(BusMessage&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}

// The previous message passes to `other` and lives until that is destroyed or assigned again.
BusMessage& BusMessage::operator=(BusMessage&& other) noexcept {
  std::swap(message_, other.message_);
  return *this;
}

BusMessage::~BusMessage() {
  if (message_) dbus_message_unref(message_);
}

bool BusMessage::isError() const { return message_ && dbus_message_get_type(message_) == DBUS_MESSAGE_TYPE_ERROR; }

bool BusMessage::isSignal(const char* interface, const char* member) const {
  return message_ && dbus_message_is_signal(message_, interface, member);
}

QString BusMessage::errorName() const { return isError() ? text(dbus_message_get_error_name(message_)) : QString(); }

// An error without arguments, or whose first one is not a string, gives an empty text.
QString BusMessage::errorMessage() const {
  DBusMessageIter at;
  if (!isError() || !dbus_message_iter_init(message_, &at) || dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_STRING)
    return {};
  const char* message = nullptr;
  dbus_message_iter_get_basic(&at, &message);
  return text(message);
}

// The pointer belongs to the message and must not outlive it. Null becomes "", so callers can hand
// the result straight to strcmp.
const char* BusMessage::signature() const {
  const char* signature = message_ ? dbus_message_get_signature(message_) : nullptr;
  return signature ? signature : "";
}

QString BusMessage::path() const { return message_ ? text(dbus_message_get_path(message_)) : QString(); }

const char* BusMessage::sender() const {
  const char* sender = message_ ? dbus_message_get_sender(message_) : nullptr;
  return sender ? sender : "";
}

// Arguments follow those already in the message, each written as its plain type, not as a variant.
// If one is refused, those before it have already been written.
void BusMessage::append(const QVariantList& arguments) {
  DBusMessageIter to;
  dbus_message_iter_init_append(message_, &to);
  for (const QVariant& argument : arguments) appendValue(to, argument, false);
}

// Leaves `at` on the array, since the items are walked by an iterator of their own; the caller
// steps past it. An array of another element type, such as object paths, gives an empty list.
QStringList readStrings(DBusMessageIter& at) {
  QStringList strings;
  if (dbus_message_iter_get_arg_type(&at) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&at) != DBUS_TYPE_STRING)
    return strings;
  DBusMessageIter items;
  dbus_message_iter_recurse(&at, &items);
  for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING; dbus_message_iter_next(&items)) {
    const char* item = nullptr;
    dbus_message_iter_get_basic(&items, &item);
    strings << text(item);
  }
  return strings;
}

}  // namespace platform::bluez
