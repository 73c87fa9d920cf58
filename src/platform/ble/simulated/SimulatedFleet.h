#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/ble/BleCentral.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Clock.h"
#include "platform/time/Deadline.h"

namespace platform {

// A BLE central service with a built-in fleet of simulated peripherals, for
// demonstrations and training, run only when asked for. Devices
// behave as real ones do: they advertise while on and not connected, with a
// wandering RSSI; connecting takes a while and can fail; a connected device
// answers the enabling of indications with a device-information indication
// and each write with a display-line response; one device switches itself
// off now and then. Runs on `platform::clock()`, so it runs in virtual time
// too, and is deterministic for a given seed.
class SimulatedFleet final : public BleCentralBase {
 public:
  using Request = BleRequest;

  struct DeviceSpec {
    QString name;
    QString deviceId;
    bool flaky = false;    // fails about one connection attempt in four
    bool wanders = false;  // switches itself off now and then
  };

  struct Options {
    std::uint32_t seed = 1;
    std::vector<DeviceSpec> devices = defaultFleet();
    std::chrono::milliseconds minAdvertisingInterval{100};
    std::chrono::milliseconds maxAdvertisingInterval{1000};
  };

  static std::vector<DeviceSpec> defaultFleet();
  // `count` Kavrel devices with generated names and addresses.
  static std::vector<DeviceSpec> generatedFleet(int count);
  // Kavrel devices whose names try to break a console or a screen: line
  // breaks and separators, escape sequences, markup, 64 kB and 4,000
  // characters, bytes that are not UTF-8, direction overrides and isolates.
  static std::vector<DeviceSpec> hostileFleet();

  explicit SimulatedFleet(Options options);
  ~SimulatedFleet() override;

  void startScan() override;
  void stopScan() override;
  void connect(const QString& deviceId) override;
  void disconnect(const QString& deviceId) override;
  void enableIndications(const QString& deviceId, const QString& serviceUuid,
                         const QString& characteristicUuid) override;
  void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                         const QByteArray& value) override;

  // Makes every request of a kind fail, as a refusing adapter would.
  void setFailing(Request kind, bool failing);
  // Switches a device on or off by hand.
  void setPowered(const QString& deviceId, bool on);

 private:
  enum class Link { Down, Connecting, Up };
  struct Device {
    DeviceSpec spec;
    bool on = true;
    Link link = Link::Down;
    bool indicating = false;
    int rssi = -60;
    TimePoint nextAdvertisement{};
    std::uint64_t attempt = 0;  // tells a stale connection outcome from the current one
  };

  void airTick();
  void advertise(Device& device);
  void scheduleNextAdvertisement(Device& device);
  void dropLink(Device& device);
  void wander(Device& device);
  Device* find(const QString& deviceId);
  bool refuse(Request kind, const QString& deviceId);
  void reportLater(const QString& failure);
  int randomBetween(int low, int high);
  void later(int lowMs, int highMs, std::function<void()> action);

  Options options_;
  std::vector<Device> devices_;
  std::map<QString, std::size_t> index_;
  std::mt19937 random_;
  bool scanning_ = false;
  TimerHandle air_;
  std::set<Request> failing_;
  // The fleet's waits: none runs once the fleet is gone.
  Timers timers_{clock()};
  // Last, so that it ends first: a wait or a tick that comes later does nothing.
  Lifetime lifetime_;
};

}  // namespace platform
