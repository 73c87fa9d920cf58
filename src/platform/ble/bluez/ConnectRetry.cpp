/*
 * Decides whether a failed connect is worth another try, and after what pause. Each refusal is
 * recorded under its adapter and marked lasting if waiting is not expected to mend it; a pause is
 * granted only while some recorded refusal is not lasting, and a new round forgets those that are
 * not. Apart from this, the link count at which each adapter last refused is kept.
 */
#include "platform/ble/bluez/ConnectRetry.h"

#include <algorithm>
#include <iterator>

namespace platform::bluez {

bool mayPass(const QString& why) {
  // bluetoothd's establishment failures (src/error.h, and the kernel's errno
  // texts that older paths pass on), and the service's own for a link that
  // went down as it was set up.
  static const char* const passing[] = {
      "org.bluez.Error.Failed: le-connection-abort-by-local",
      "org.bluez.Error.Failed: le-connection-abort-by-remote",
      "org.bluez.Error.Failed: le-connection-link-layer-protocol-error",
      "org.bluez.Error.Failed: le-connection-timeout",
      "org.bluez.Error.Failed: br-connection-canceled",
      "org.bluez.Error.Failed: Software caused connection abort",
      "org.bluez.Error.Failed: Connection timed out",
      "the link went down while it was being set up",
      "bluetoothd forgot the device as its connect failed",
      // Another connect of the device under way (bluetoothd's own, or
      // another program's): it ends soon, and one that links is taken over.
      "org.bluez.Error.InProgress",
      "org.bluez.Error.Failed: Operation already in progress",
  };
  // Matched by prefix, so any detail after a listed reason makes no difference.
  return std::any_of(std::begin(passing), std::end(passing),
                     [&](const char* reason) { return why.startsWith(QLatin1String(reason)); });
}

std::optional<std::chrono::milliseconds> RetryPolicy::pauseAfter(int made, int retried, TimePoint now,
                                                                 TimePoint deadline) const {
  if (made >= attempts) return std::nullopt;
  // Doubles with each retry: after three, eight times `firstPause`. The cap at 16 keeps the shift
  // within an int.
  const std::chrono::milliseconds pause = firstPause * (1 << std::min(retried, 16));
  if (now + pause >= deadline) return std::nullopt;
  return pause;
}

bool LinkLimits::refusedHolding(const QString& adapterPath, std::size_t held, const QString& deviceId) {
  if (held == 0) return false;
  const auto full = fullAt_.find(adapterPath);
  // True only when a different device is refused at the same count as the last one: with 3 links
  // held, A gives false, then B true, then B again false.
  const bool another = full != fullAt_.end() && full->second.links == held && full->second.refused != deviceId;
  fullAt_[adapterPath] = {held, deviceId};
  return another;
}

std::optional<std::size_t> LinkLimits::fullAt(const QString& adapterPath) const {
  const auto full = fullAt_.find(adapterPath);
  if (full == fullAt_.end()) return std::nullopt;
  return full->second.links;
}

void ConnectAttempts::refused(const QString& adapter, const QString& why, std::size_t held, bool lasting) {
  auto& [heldBefore, times] = atCount_[adapter];
  times = heldBefore == held ? times + 1 : 1;
  heldBefore = held;
  refusals_[adapter] = {why, held};
  last_[adapter] = {why, held};
  // With links held, the third refusal in a row at one count is lasting, even for a reason that
  // may pass.
  if (lasting || (held > 0 && times > 2) || !mayPass(why)) lasting_.insert(adapter);
}

std::optional<std::chrono::milliseconds> ConnectAttempts::pause(TimePoint now, TimePoint deadline) {
  const bool anyPasses = std::any_of(refusals_.begin(), refusals_.end(),
                                     [&](const auto& refusal) { return !lasting_.count(refusal.first); });
  if (!anyPasses) return std::nullopt;
  const auto wait = policy_.pauseAfter(made_, retried_, now, deadline);
  // Counted only when granted, so the next pause is longer.
  if (wait) ++retried_;
  return wait;
}

QString ConnectAttempts::lastWords() const {
  if (last_.empty()) return QStringLiteral("every attempt ended before bluetoothd answered it");
  return describeRefusals(last_);
}

void ConnectAttempts::nextRound() {
  // `last_` is left alone, so `lastWords` can still tell of the refusals dropped here.
  std::erase_if(refusals_, [&](const auto& refusal) { return !lasting_.count(refusal.first); });
}

}  // namespace platform::bluez
