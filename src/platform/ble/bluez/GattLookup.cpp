/*
 * Walks the device's object tree with a queue of reads that doubles as its loop: each answer,
 * through a callback guarded by the lifetime, calls next(), which takes the following entry. An
 * introspection adds entries at the back, so every service is dealt with before the first
 * characteristic.
 */
#include "platform/ble/bluez/GattLookup.h"

#include "platform/ble/bluez/BluezBus.h"
#include "platform/ble/bluez/BluezWire.h"

namespace platform::bluez {

GattLookup::GattLookup(BluezBus& bus, std::chrono::milliseconds readTimeout, const QString& devicePath,
                       std::function<void()> done)
    : bus_(bus), readTimeout_(readTimeout), done_(std::move(done)) {
  reads_.push_back({devicePath, QStringLiteral("service"), {}});
  next();
}

void GattLookup::next() {
  if (reads_.empty()) {
    // `done` may destroy this: nothing of it is touched afterwards.
    const auto done = done_;
    done();
    return;
  }
  const Read read = reads_.front();
  reads_.pop_front();
  // An entry with an interface is a property read; one without is an introspection that filters
  // children by prefix.
  if (!read.interface.isEmpty()) {
    bus_.readObject(read.path, read.interface, lifetime_.guard([this] { next(); }));
    return;
  }
  bus_.call(read.path, introspectableInterface, QStringLiteral("Introspect"), {}, readTimeout_,
            lifetime_.guard([this, read](const BusMessage& reply) {
              const bool services = read.prefix == QLatin1String("service");
              // An error reply adds no children, but the walk still goes on, so `done` is reached.
              if (!reply.isError()) {
                for (const QString& child : childNodes(introspection(reply))) {
                  if (!child.startsWith(read.prefix)) continue;
                  const QString path = read.path + QLatin1Char('/') + child;
                  // A child service0010 is queued twice, for its properties and then its
                  // characteristics; a characteristic only once, which ends the descent.
                  reads_.push_back({path, {}, services ? serviceInterface : characteristicInterface});
                  if (services) reads_.push_back({path, QStringLiteral("char"), {}});
                }
              }
              next();
            }));
}

}  // namespace platform::bluez
