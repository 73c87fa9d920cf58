#include "platform/ble/bluez/AdapterChoice.h"

#include <QStringList>

#include <algorithm>
#include <tuple>

namespace platform::bluez {

AdapterChoice chooseAdapter(const std::vector<AdapterView>& adapters, const std::map<QString, QString>& refusals) {
  using Outcome = AdapterChoice::Outcome;
  if (adapters.empty()) return {Outcome::Fail, {}, QStringLiteral("no Bluetooth adapter")};
  if (std::none_of(adapters.begin(), adapters.end(), [](const AdapterView& a) { return a.powered; })) {
    QStringList off;
    for (const AdapterView& adapter : adapters) off << adapter.name + QStringLiteral(": ") + adapter.offReason;
    return {Outcome::Fail, {}, off.join(QStringLiteral("; "))};
  }
  const AdapterView* best = nullptr;
  std::tuple<bool, bool, std::size_t, int> bestKey{};
  for (const AdapterView& adapter : adapters) {
    if (!adapter.powered || adapter.devicePath.isEmpty() || adapter.deviceTaken || refusals.count(adapter.name)) {
      continue;
    }
    const bool full = adapter.fullAt && adapter.links >= *adapter.fullAt;
    const std::tuple<bool, bool, std::size_t, int> key{full, !adapter.heard, adapter.links, -adapter.rssi};
    if (!best || key < bestKey) {
      best = &adapter;
      bestKey = key;
    }
  }
  if (best) return {Outcome::Connect, best->devicePath, {}};
  if (refusals.empty()) return {};
  // Every adapter that hears the device has refused it.
  QStringList reasons;
  for (const auto& [adapter, why] : refusals) reasons << adapter + QStringLiteral(": ") + why;
  return {Outcome::Fail, {}, reasons.join(QStringLiteral("; "))};
}

}  // namespace platform::bluez
