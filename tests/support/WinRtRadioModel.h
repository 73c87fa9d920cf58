#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/ble/qtbluetooth/QtRadio.h"

// A model of Qt Bluetooth's Windows backend (WinRT) under the Qt Bluetooth
// service, as Qt's source behaves, so that the service can be run here on
// virtual time:
// - the discovery agent reports a device when first heard after a start,
//   and after that only when its signal strength changes;
// - it takes a device's name once per start, when it first hears the
//   device (`BluetoothLEDevice.Name()`), and every later report of that
//   start carries the same name: a display whose name comes only in its
//   scan response may be resolved without it;
// - its start() waits for the adapter while spinning the event loop, then
//   says the radio is off, if it is (the only time it says so);
//   switched off later, its agents go quiet for good without a word;
// - a device out of range for Windows' timeout comes once more, at -127;
// - a connect takes Qt's steps (open the device, open its GATT session);
//   a device that does not answer gets a connection error, without the
//   reason, once Qt's own 20 s have passed after those steps;
// - disconnectFromDevice() reports the link down inside the call; a link
//   that goes down is reported as an error first, then as down;
// - a write the backend cannot deliver is dropped without a word.
class WinRtRadioModel final : public platform::QtRadio {
 public:
  struct Device {
    QString name;
    int rssi = -60;
    bool answers = true;  // to a connect and to its GATT requests
    bool hasService = true;
    bool hasCharacteristic = true;
    bool canIndicate = true;
    bool refusesIndications = false;
    bool refusesWrites = false;
    bool dropsWrites = false;  // unreachable service: neither written nor an error
    // Resolved without its name this many times, as when Windows has not
    // heard its scan response yet.
    int namelessResolutions = 0;
  };
  struct Steps {
    std::chrono::milliseconds openDevice{200};
    std::chrono::milliseconds gattSession{200};
    std::chrono::milliseconds services{100};
    std::chrono::milliseconds details{100};
    std::chrono::milliseconds write{50};
  };

  WinRtRadioModel();
  ~WinRtRadioModel() override;

  Steps steps;
  Device& add(const QString& address, Device device);
  Device& device(const QString& address) { return devices_.at(address); }

  // The radio: one advertisement of a device at its signal strength.
  void advertise(const QString& address);
  // Windows' event for a device not heard for its out-of-range timeout.
  void outOfRange(const QString& address);
  void switchRadio(bool on);
  bool radioOn() const { return radioOn_; }
  // The agents that run stop delivering, without a word.
  void stallAgents();
  // The next `count` agent starts fail: with "powered off" (while the local
  // device may still read as on) or with another error.
  void failStarts(int count, bool poweredOff = false) {
    failingStarts_ = count;
    failPoweredOff_ = poweredOff;
  }
  // An indication from a connected device.
  void indicate(const QString& address, const QByteArray& value);
  // A connected device walks away: its link goes down.
  void dropLink(const QString& address);

  // Runs once, inside the next agent start: on Windows the agent waits for
  // the adapter there and spins the event loop, so other events run.
  void duringNextStart(std::function<void()> events) { duringStart_ = std::move(events); }

  // The name Windows gives a device it has just heard.
  QString resolveName(const QString& address);

  int agentStarts() const { return agentStarts_; }
  int activeAgents() const;
  bool linked(const QString& address) const;
  // Writes the devices accepted, in order: address and value.
  const std::vector<std::pair<QString, QByteArray>>& written() const { return written_; }

  std::unique_ptr<platform::ScanAgent> makeAgent() override;
  std::unique_ptr<platform::HostRadio> makeHost() override;
  std::unique_ptr<platform::GattController> makeController(const QString& deviceId) override;

  class Agent;
  class Host;
  class Controller;
  class Service;

 private:
  std::map<QString, Device> devices_;
  bool radioOn_ = true;
  std::function<void()> duringStart_;
  int failingStarts_ = 0;
  bool failPoweredOff_ = false;
  int agentStarts_ = 0;
  std::set<Agent*> agents_;
  std::set<Host*> hosts_;
  std::set<Controller*> controllers_;
  std::vector<std::pair<QString, QByteArray>> written_;
};
