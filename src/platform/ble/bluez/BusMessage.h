#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

struct DBusMessage;
struct DBusMessageIter;

namespace platform::bluez {

// A message of the system bus, shared as libdbus shares it (by reference
// count). Reading is done in place from its wire form: a property that
// nothing reads is skipped, never decoded.
class BusMessage {
 public:
  BusMessage() = default;
  // Takes over the reference that the caller holds.
  static BusMessage adopt(DBusMessage* message);
  static BusMessage methodCall(const QString& destination, const QString& path, const QString& interface,
                               const QString& method);
  // An error made here, for a call that never reached the bus.
  static BusMessage localError(const char* name, const char* text);
  // A message from its wire form; empty if it is not a valid one.
  static BusMessage fromWire(const QByteArray& bytes);

  BusMessage(const BusMessage& other);
  BusMessage& operator=(const BusMessage& other);
  BusMessage(BusMessage&& other) noexcept;
  BusMessage& operator=(BusMessage&& other) noexcept;
  ~BusMessage();

  bool isNull() const { return message_ == nullptr; }
  bool isError() const;
  bool isSignal(const char* interface, const char* member) const;
  QString errorName() const;
  // The error's text, its first argument if that is a string.
  QString errorMessage() const;
  const char* signature() const;  // never null
  QString path() const;
  const char* sender() const;  // never null

  // Appends arguments: QString, qint16, bool, QByteArray (ay) and QVariantMap
  // (a{sv} of those). Throws for any other type: a call of ours is wrong.
  void append(const QVariantList& arguments);

  DBusMessage* raw() const { return message_; }

 private:
  explicit BusMessage(DBusMessage* message) : message_(message) {}
  DBusMessage* message_ = nullptr;
};

// The keys of bluetoothd's properties that the mirror reads; a property of
// any other name is skipped unread.
bool readsProperty(const char* name);

// Reads of a message's arguments in place. Each takes the iterator at the
// value and leaves it there; a value of another shape gives nothing.
QVariant readValue(DBusMessageIter& at);
// a{sv}: only the properties that `readsProperty` names. ManufacturerData and
// ServiceData are there as invalid values: that they came is all that counts.
QVariantMap readProperties(DBusMessageIter& at);
QStringList readStrings(DBusMessageIter& at);  // as

}  // namespace platform::bluez
