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
// count). Its arguments are read in place, with libdbus's iterators.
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

// as, read in place at the iterator; anything of another shape gives nothing.
QStringList readStrings(DBusMessageIter& at);

}  // namespace platform::bluez
