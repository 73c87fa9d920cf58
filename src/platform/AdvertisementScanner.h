#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace platform {

// Hears advertisements for the radio service. Each advertisement heard now
// (with a signal strength) is handed to `onAdvertisement`; devices that the
// platform only remembers from its cache are not.
class AdvertisementScanner {
 public:
  using Listener = std::function<void(const QString& name, const QString& deviceId, int rssi)>;

  virtual ~AdvertisementScanner() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  void setListener(Listener listener) { onAdvertisement_ = std::move(listener); }

 protected:
  void heard(const QString& name, const QString& deviceId, int rssi) {
    if (onAdvertisement_) onAdvertisement_(name, deviceId, rssi);
  }

 private:
  Listener onAdvertisement_;
};

// The scanner for this platform: BlueZ's D-Bus API on Linux (every
// advertisement, RSSI filter lifted), Qt's discovery agent elsewhere.
std::unique_ptr<AdvertisementScanner> makeAdvertisementScanner();

}  // namespace platform
