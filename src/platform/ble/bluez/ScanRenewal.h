#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/time/Clock.h"

namespace platform::bluez {

// Most controllers filter duplicate advertisements: under Linux's discovery
// they report a device once per scan enable, and the kernel enables the scan
// anew only every 10.24 s. A Kavrel device that advertises steadily would go
// unheard for longer than the state check's 5 s. So when a Kavrel device heard
// lately on an adapter has been quiet there for `quiet`, that adapter's scan
// is started anew, and the device is reported at its next advertisement. A
// controller that reports every advertisement never lets a device go quiet,
// and so is never restarted; a device quiet for `gone` is taken for switched
// off and causes no more restarts. A display stops advertising while it is
// linked: a linked device's silence causes no restart, and once its link
// ends it counts as heard then, so that a restart soon reports it again.
//
// It also tells when restarts stop working on an adapter: after at least
// `fruitlessRestarts` restarts in a row that brought no report there, one
// did (a device is there: the kernel's own scan cycle found it), and the
// next brought none again. Devices switched off bring no report at all,
// and one switched on again is heard after each restart from then on; so
// neither is taken for it. Two restarts in a row that bring reports end it.
//
// Plain bookkeeping: the caller restarts the scans it is given.
class ScanRenewal {
 public:
  struct Periods {
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds gone{10000};
    int fruitlessRestarts = 3;
  };
  // Restarts on the adapter became fruitless, or bring reports again.
  struct Verdict {
    QString adapterPath;
    bool fruitless;
    bool operator==(const Verdict&) const = default;
  };

  ScanRenewal() = default;
  explicit ScanRenewal(Periods periods) : periods_(periods) {}

  // A device was heard on the adapter (by its device object's path). It is
  // kept heard once a report named it a Kavrel device, as the scan list
  // keeps it whatever its later names.
  void heard(const QString& adapterPath, const QString& devicePath, bool kavrel, TimePoint now);
  // The adapter's scan was started anew for another reason (a connect).
  void renewed(const QString& adapterPath, TimePoint now);
  // The adapters whose scan is to start anew now; each counts as renewed.
  std::vector<QString> due(TimePoint now);
  // Whether a device was heard on the adapter between its last two
  // renewals: a restart that brought nothing may have restarted nothing
  // (another client's discovery beside ours). True for an adapter it does
  // not follow.
  bool lastRenewalBroughtReports(const QString& adapterPath) const;
  // What changed at the renewals since the last call, in order.
  std::vector<Verdict> takeVerdicts() { return std::exchange(verdicts_, {}); }
  // The device (by address) is linked through any adapter, or no longer.
  void linked(const QString& address, bool up, TimePoint now);
  void forgetAdapter(const QString& adapterPath);
  void clear() { adapters_.clear(); }

 private:
  struct Adapter {
    TimePoint renewed{};
    bool heardSince = false;  // since `renewed`
    bool lastBrought = true;
    int emptyBefore = 0;  // restarts in a row that brought nothing, before the last that brought one
    int empty = 0;        // restarts in a row that brought nothing, lately
    bool broughtTwice = false;
    bool saidFruitless = false;
    std::map<QString, TimePoint> heard;  // device path -> last heard
  };

  void renew(const QString& adapterPath, Adapter& adapter, TimePoint now);

  bool isLinked(const QString& devicePath) const;

  Periods periods_;
  std::map<QString, Adapter> adapters_;
  std::set<QString> linked_;  // device objects' node names: dev_C4_7F_...
  std::vector<Verdict> verdicts_;
};

}  // namespace platform::bluez
