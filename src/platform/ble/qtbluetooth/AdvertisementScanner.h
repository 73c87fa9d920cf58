#pragma once

#include <QString>

#include <memory>

#include "platform/events/Signal.h"

namespace platform {

// Hears advertisements for the radio service. Each advertisement heard now
// (with a signal strength) is announced on `advertisements`; devices that the
// platform only remembers from its cache are not.
class AdvertisementScanner {
 public:
  virtual ~AdvertisementScanner() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Finds out, without waiting, whether scanning can work here, and says in
  // one console line what is missing (the Bluetooth service, an adapter).
  virtual void checkAvailability() = 0;

  // Name, device identifier, RSSI.
  Signal<QString, QString, int> advertisements;

 protected:
  void heard(const QString& name, const QString& deviceId, int rssi) { advertisements.notify(name, deviceId, rssi); }
};

// The scanner for this platform: Qt's discovery agent.
std::unique_ptr<AdvertisementScanner> makeAdvertisementScanner();

}  // namespace platform
