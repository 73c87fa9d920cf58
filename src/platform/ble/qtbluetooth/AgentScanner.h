#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "platform/ble/qtbluetooth/QtRadio.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform {

// Scans with Qt's discovery agent, as on Windows, and follows the adapter's
// radio being switched off and on.
//
// Windows' backend reports a device again only when its signal strength or
// advertised data change, and goes quiet, without an error, when the radio
// is switched off during a scan. A new start of the agent forgets what it
// found and reports each device at its next advertisement. So the agent is
// started anew when a device heard lately has been quiet for `quietAfter`
// (it may advertise the same at the same strength, or be gone), while its
// last start failed, and when nothing at all was heard for `watchdogAfter`.
// Each start costs Windows' lookups (and spins the event loop inside
// start()), so none of this happens while devices keep being reported.
//
// The backend also takes a device's name only once per start, when it
// first hears it: a display whose name comes in its scan response may be
// resolved before Windows has heard that, and then stays nameless, so
// unlisted, for the whole run of the agent. So a device heard without a
// name has the agent started anew `renameAfter` after its start, at most
// `renameTries` times while it stays nameless (most nameless devices
// simply have no name), and no more than `renameStartsPerMinute` such
// starts in any minute, however many nameless advertisers pass (phones,
// rotating addresses).
class AgentScanner final {
 public:
  static constexpr std::chrono::milliseconds quietAfter{2500};
  // Quiet for longer, a device is taken for gone: the state check has
  // marked it switched off by then, and it no longer starts the agent anew.
  static constexpr std::chrono::milliseconds forgetAfter{10000};
  static constexpr std::chrono::milliseconds watchdogAfter{30000};
  static constexpr std::chrono::milliseconds checkEvery{500};
  static constexpr std::chrono::milliseconds renameAfter{1000};
  static constexpr int renameTries = 3;
  static constexpr int renameStartsPerMinute = 6;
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
  // (Re)starts the agent, while scanning is wanted and the radio on.
  void run();
  void check();
  void onSwitched(bool on);
  void onFailed(ScanAgent::Error error);

  std::unique_ptr<ScanAgent> agent_;
  std::unique_ptr<HostRadio> host_;
  Timers timers_{clock()};
  Deadline checking_{clock()};
  bool wanted_ = false;
  bool on_ = true;
  bool starting_ = false;     // inside the agent's start()
  bool startFailed_ = false;  // the last start failed: tried again after `quietAfter`
  bool failureSaid_ = false;  // until the agent delivers again
  TimePoint lastStart_{};
  std::deque<TimePoint> renameStarts_;  // starts for names, within the last minute
  TimePoint lastSighting_{};
  std::map<QString, TimePoint> lastHeard_;
  struct Nameless {
    int tries = 0;              // starts since it was first heard without a name
    bool heardThisRun = false;  // without a name, since the last start
  };
  std::map<QString, Nameless> nameless_;
  Signal<AgentSighting>::Subscription sightings_;
  Signal<ScanAgent::Error>::Subscription failures_;
  Signal<bool>::Subscription switches_;
  // Last, so that it ends first: a wait that ends later does nothing.
  Lifetime lifetime_;
};

}  // namespace platform
