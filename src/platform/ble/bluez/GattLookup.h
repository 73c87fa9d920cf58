#pragma once

#include <QString>

#include <chrono>
#include <deque>
#include <functional>

#include "platform/events/Lifetime.h"

namespace platform::bluez {

class BluezBus;

// A link's lookup of its device's GATT objects, for when bluetoothd is slow
// to announce them: only the device's own part of bluetoothd's tree, which
// in a crowded room is large. Its child nodes by introspection, then the
// properties and children of each service, then each characteristic's, one
// read after another, each read into the mirror. `done` runs once every
// read is answered; once this is destroyed, no answer does anything.
class GattLookup {
 public:
  GattLookup(BluezBus& bus, std::chrono::milliseconds readTimeout, const QString& devicePath,
             std::function<void()> done);
  GattLookup(const GattLookup&) = delete;
  GattLookup& operator=(const GattLookup&) = delete;

 private:
  // The child nodes of an object whose names begin with `prefix`, or the
  // properties of a service or characteristic (`interface`).
  struct Read {
    QString path;
    QString prefix;
    QString interface;
  };
  void next();

  BluezBus& bus_;
  std::chrono::milliseconds readTimeout_;
  std::function<void()> done_;
  std::deque<Read> reads_;
  // Last, so that it ends first.
  Lifetime lifetime_;
};

}  // namespace platform::bluez
