#include "platform/ble/bluez/ScanRenewal.h"

#include <algorithm>

namespace platform::bluez {

void ScanRenewal::heard(const QString& adapterPath, const QString& devicePath, bool kavrel, TimePoint now) {
  if (kavrel) {
    adapters_[adapterPath].heard[devicePath] = now;
    return;
  }
  const auto adapter = adapters_.find(adapterPath);
  if (adapter == adapters_.end()) return;
  if (const auto device = adapter->second.heard.find(devicePath); device != adapter->second.heard.end()) {
    device->second = now;
  }
}

void ScanRenewal::renew(Adapter& adapter, TimePoint now) {
  adapter.renewedBefore = adapter.renewed;
  adapter.renewed = now;
}

void ScanRenewal::renewed(const QString& adapterPath, TimePoint now) {
  if (const auto it = adapters_.find(adapterPath); it != adapters_.end()) renew(it->second, now);
}

bool ScanRenewal::lastRenewalBroughtReports(const QString& adapterPath) const {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return true;
  const Adapter& adapter = it->second;
  return std::any_of(adapter.heard.begin(), adapter.heard.end(),
                     [&](const auto& entry) { return entry.second >= adapter.renewedBefore; });
}

std::vector<QString> ScanRenewal::due(TimePoint now) {
  std::vector<QString> restart;
  for (auto& [path, adapter] : adapters_) {
    // A device that went quiet right after a restart waits its full period:
    // restarting sooner only shortens the time the adapter scans.
    if (now - adapter.renewed < periods_.quiet) continue;
    std::erase_if(adapter.heard, [&](const auto& entry) { return now - entry.second >= periods_.gone; });
    const bool quietOne = std::any_of(adapter.heard.begin(), adapter.heard.end(),
                                      [&](const auto& entry) { return now - entry.second >= periods_.quiet; });
    if (!quietOne) continue;
    renew(adapter, now);
    restart.push_back(path);
  }
  return restart;
}

void ScanRenewal::forgetAdapter(const QString& adapterPath) { adapters_.erase(adapterPath); }

}  // namespace platform::bluez
