#pragma once

#include <chrono>
#include <memory>

#include "platform/ble/qtbluetooth/QtRadio.h"
#include "platform/time/Deadline.h"

namespace platform {

// Scans with Qt's discovery agent, as on Windows, and follows the adapter's
// radio being switched off and on.
//
// Windows' backend reports a device again only when its signal strength or
// advertised data change, and goes quiet, without an error, when the radio
// is switched off during a scan. So while scanning the agent is started
// anew every `renewEvery`: it forgets what it has found, reports each device
// at its next advertisement, and an agent that stopped delivering is
// replaced. Only advertisements heard now are reported.
class AgentScanner final {
 public:
  static constexpr std::chrono::milliseconds renewEvery{3000};
  // Windows' "out of range" event: a device not heard for its timeout.
  static constexpr int outOfRangeRssi = -127;

  explicit AgentScanner(QtRadio& radio);
  void start();
  void stop();
  // Finds out, without waiting, whether scanning can work here, and says in
  // one console line what is missing.
  void checkAvailability();

  // Name, device identifier, RSSI: each advertisement heard now.
  Signal<QString, QString, int> advertisements;

 private:
  void report(const AgentSighting& sighting);
  void run();  // (re)starts the agent and the renewal, while scanning is wanted and the radio on
  void onSwitched(bool on);
  void onFailed(ScanAgent::Error error);

  std::unique_ptr<ScanAgent> agent_;
  std::unique_ptr<HostRadio> host_;
  Timers timers_{clock()};
  Deadline renewal_{clock()};
  bool wanted_ = false;
  bool on_ = true;
  bool failureSaid_ = false;  // until the agent delivers again
  Signal<AgentSighting>::Subscription sightings_;
  Signal<ScanAgent::Error>::Subscription failures_;
  Signal<bool>::Subscription switches_;
};

}  // namespace platform
