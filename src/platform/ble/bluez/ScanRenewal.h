#pragma once

#include <QString>

#include <chrono>
#include <map>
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
// off and causes no more restarts.
//
// Plain bookkeeping: the caller restarts the scans it is given.
class ScanRenewal {
 public:
  struct Periods {
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds gone{10000};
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
  void forgetAdapter(const QString& adapterPath);
  void clear() { adapters_.clear(); }

 private:
  struct Adapter {
    TimePoint renewed{};
    TimePoint renewedBefore{};
    std::map<QString, TimePoint> heard;  // device path -> last heard
  };

  static void renew(Adapter& adapter, TimePoint now);

  Periods periods_;
  std::map<QString, Adapter> adapters_;
};

}  // namespace platform::bluez
