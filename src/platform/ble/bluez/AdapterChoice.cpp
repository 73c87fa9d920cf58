#include "platform/ble/bluez/AdapterChoice.h"

#include <QStringList>

#include <algorithm>
#include <initializer_list>
#include <tuple>

namespace platform::bluez {

namespace {

// The plain words of an establishment failure, which is also how a full
// adapter's refusal reads.
const QString notMade = QStringLiteral(
    "the link was not made, or broke off as it was made: the display may be out of reach, "
    "switched off or linked to another computer");

// What a refusal of a connect means to the operator, from bluetoothd's text
// (its own words, kept after it for whoever reads the log); empty where
// there is nothing plainer to say.
QString inPlainWords(const QString& reason) {
  const auto says = [&](std::initializer_list<const char*> texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const char* text) { return reason.contains(QLatin1String(text)); });
  };
  // bluetoothd's own texts (src/error.h, and the kernel's errno strings it passes on).
  if (says({"concurrent-connection-limit"})) return QStringLiteral("the adapter can take no more links");
  if (says({"abort-by-local", "abort-by-remote", "connection-canceled", "Software caused connection abort",
            "link-layer-protocol-error", "connection-timeout", "Connection timed out", "went down while",
            "forgot the device as its connect failed"}))
    return notMade;
  if (says({"connection-refused", "Connection refused"})) return QStringLiteral("the display refused the link");
  if (says({"gatt-browsing"})) return QStringLiteral("the display's services could not be read");
  if (says({"connection-busy", "already in progress", "InProgress"}))
    return QStringLiteral("the adapter was busy with another connect");
  return {};
}

}  // namespace

QString describeRefusals(const Refusals& refusals) {
  QStringList reasons, words, holding;
  for (const auto& [adapter, refusal] : refusals) {
    reasons << adapter + QStringLiteral(": ") + refusal.why;
    words << inPlainWords(refusal.why);
    if (refusal.heldLinks > 0) holding << adapter + QStringLiteral(" holds %1").arg(refusal.heldLinks);
  }
  QString detail = reasons.join(QStringLiteral("; "));
  words.removeDuplicates();
  if (words.size() != 1 || words.front().isEmpty()) return detail;
  QString plain = words.front();
  // No text of bluetoothd tells a full adapter from an aborted attempt.
  if (plain == notMade && !holding.isEmpty()) {
    plain += holding.size() == 1 && refusals.size() == 1
                 ? QStringLiteral(", or the adapter can take no more links: it holds %1")
                       .arg(refusals.begin()->second.heldLinks)
                 : QStringLiteral(", or the adapters can take no more links: ") + holding.join(QStringLiteral(", "));
  }
  return plain + QStringLiteral(" (") + detail + QStringLiteral(")");
}

AdapterChoice chooseAdapter(const std::vector<AdapterView>& adapters, const Refusals& refusals) {
  using Outcome = AdapterChoice::Outcome;
  if (adapters.empty()) return {Outcome::Fail, {}, QStringLiteral("no Bluetooth adapter")};
  if (std::none_of(adapters.begin(), adapters.end(), [](const AdapterView& a) { return a.powered; })) {
    QStringList off;
    for (const AdapterView& adapter : adapters) off << adapter.name + QStringLiteral(": ") + adapter.offReason;
    return {Outcome::Fail, {}, off.join(QStringLiteral("; "))};
  }
  using Key = std::tuple<bool, bool, bool, std::size_t, int>;
  const AdapterView* best = nullptr;
  Key bestKey{};
  for (const AdapterView& adapter : adapters) {
    if (!adapter.powered || adapter.devicePath.isEmpty() || adapter.deviceTaken || refusals.count(adapter.name)) {
      continue;
    }
    const bool full = adapter.fullAt && adapter.links >= *adapter.fullAt;
    const Key key{!adapter.linked, full, !adapter.heard, adapter.links, -adapter.rssi};
    if (!best || key < bestKey) {
      best = &adapter;
      bestKey = key;
    }
  }
  if (best) return {Outcome::Connect, best->devicePath, {}};
  if (refusals.empty()) return {};
  // Every adapter that hears the device has refused it.
  return {Outcome::Fail, {}, describeRefusals(refusals)};
}

}  // namespace platform::bluez
