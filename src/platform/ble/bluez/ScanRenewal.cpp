/*
 * Keeps, per adapter, when each followed device was last heard, and derives from it which scans to
 * restart and whether restarts still help. Reports enter through heard(); due() picks adapters
 * and, like renewed(), passes them to renew(), which judges the previous restart and queues
 * verdicts until they are taken. Linked devices are kept apart by node name, because a link counts
 * on every adapter.
 */
#include "platform/ble/bluez/ScanRenewal.h"

#include <algorithm>

#include "platform/ble/bluez/BluezObjects.h"

namespace platform::bluez {

void ScanRenewal::heard(const QString& adapterPath, const QString& devicePath, bool kavrel, TimePoint now) {
  Adapter* adapter = nullptr;
  // Only a report with `kavrel` set creates entries. Any other just refreshes a device already
  // followed on this adapter, and otherwise leaves no trace.
  if (kavrel) {
    adapter = &adapters_[adapterPath];
    adapter->heard[devicePath] = now;
  } else {
    const auto it = adapters_.find(adapterPath);
    if (it == adapters_.end()) return;
    const auto device = it->second.heard.find(devicePath);
    if (device == it->second.heard.end()) return;
    adapter = &it->second;
    device->second = now;
  }
  adapter->heardSince = true;
}

// Judges the restart before this one by whether anything was heard since.
void ScanRenewal::renew(const QString& adapterPath, Adapter& adapter, TimePoint now) {
  // A default `renewed` means no earlier restart, so there is nothing to judge yet.
  if (adapter.renewed != TimePoint{}) {
    const bool brought = adapter.heardSince;
    adapter.lastBrought = brought;
    if (brought) {
      // Must be read before `empty` is reset: zero here means the restart judged before this one
      // was not empty either.
      adapter.broughtTwice = adapter.empty == 0;
      adapter.emptyBefore = adapter.empty;
      adapter.empty = 0;
      if (adapter.saidFruitless && adapter.broughtTwice) {
        adapter.saidFruitless = false;
        verdicts_.push_back({adapterPath, false});
      }
    } else if (++adapter.empty == 1 && adapter.emptyBefore >= periods_.fruitlessRestarts && !adapter.saidFruitless) {
      adapter.saidFruitless = true;
      verdicts_.push_back({adapterPath, true});
    }
  }
  adapter.renewed = now;
  adapter.heardSince = false;
}

void ScanRenewal::renewed(const QString& adapterPath, TimePoint now) {
  if (const auto it = adapters_.find(adapterPath); it != adapters_.end()) renew(adapterPath, it->second, now);
}

bool ScanRenewal::lastRenewalBroughtReports(const QString& adapterPath) const {
  const auto it = adapters_.find(adapterPath);
  return it == adapters_.end() || it->second.lastBrought;
}

std::vector<QString> ScanRenewal::due(TimePoint now) {
  std::vector<QString> restart;
  for (auto& [path, adapter] : adapters_) {
    // A device that went quiet right after a restart waits its full period:
    // restarting sooner only shortens the time the adapter scans.
    if (now - adapter.renewed < periods_.quiet) continue;
    // Linked devices stay however long they are silent, so that linked() still finds their entry
    // to refresh when the link ends.
    std::erase_if(adapter.heard,
                  [&](const auto& entry) { return now - entry.second >= periods_.gone && !isLinked(entry.first); });
    const bool quietOne = std::any_of(adapter.heard.begin(), adapter.heard.end(), [&](const auto& entry) {
      return now - entry.second >= periods_.quiet && !isLinked(entry.first);
    });
    // One quiet device is enough, even while others are being heard; with none left in the map
    // there is no restart.
    if (!quietOne) continue;
    renew(path, adapter, now);
    restart.push_back(path);
  }
  return restart;
}

void ScanRenewal::linked(const QString& address, bool up, TimePoint now) {
  const QString node = QStringLiteral("dev_") + QString(address).replace(QLatin1Char(':'), QLatin1Char('_'));
  if (up) {
    linked_.insert(node);
    return;
  }
  // Only a link recorded as up refreshes the times; a repeated "down" must not make a silent
  // device look heard.
  if (linked_.erase(node) == 0) return;
  for (auto& [path, adapter] : adapters_) {
    for (auto& [devicePath, last] : adapter.heard) {
      if (nodeName(devicePath) == node) last = now;
    }
  }
}

bool ScanRenewal::isLinked(const QString& devicePath) const { return linked_.count(nodeName(devicePath)) > 0; }

void ScanRenewal::forgetAdapter(const QString& adapterPath) { adapters_.erase(adapterPath); }

}  // namespace platform::bluez
