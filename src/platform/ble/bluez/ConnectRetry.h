#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/ble/bluez/AdapterChoice.h"
#include "platform/time/Clock.h"

namespace platform::bluez {

// Whether bluetoothd's reason for a refused Connect is an attempt that
// failed to be made, which a new attempt may get through: an aborted or
// failed establishment, a link that came up and dropped at once, or another
// connect of the device under way. Every
// other reason (an adapter off or without support, no answer, the bus or
// the device object gone, access denied) refuses again however often it
// is asked, and ends the connect at once.
bool mayPass(const QString& why);

// How often and when a connect is tried again after refusals that may pass:
// `attempts` Connect calls at most in all, the first pause `firstPause`, each
// pause twice the one before, and none that would end past the connect's
// deadline.
struct RetryPolicy {
  int attempts = 4;
  std::chrono::milliseconds firstPause{500};

  // The pause before the next attempt, after `made` attempts of which
  // `retried` came after a pause; none if the connect is to end.
  std::optional<std::chrono::milliseconds> pauseAfter(int made, int retried, TimePoint now, TimePoint deadline) const;
};

// Per adapter, the number of this service's links it held besides when it
// last refused a device: a full adapter's refusal reads as an aborted
// attempt, so a refusal of another device at that count means it is full.
class LinkLimits {
 public:
  // Records the refusal; true if the adapter refused another device while
  // holding as many links.
  bool refusedHolding(const QString& adapterPath, std::size_t held, const QString& deviceId);
  std::optional<std::size_t> fullAt(const QString& adapterPath) const;
  void forget(const QString& adapterPath) { fullAt_.erase(adapterPath); }

 private:
  struct Full {
    std::size_t links;
    QString refused;  // the device it refused then
  };
  std::map<QString, Full> fullAt_;
};

// One connect's attempts and the refusals they met, across its rounds (a
// round tries each adapter that hears the device; a pause comes between).
class ConnectAttempts {
 public:
  explicit ConnectAttempts(const RetryPolicy& policy) : policy_(policy) {}

  bool mayAttempt() const { return made_ < policy_.attempts; }
  void attempted() { ++made_; }
  int made() const { return made_; }

  // An adapter refused while holding `held` other links of this service.
  // `lasting`: known not to pass (switched off, known full). A refusal while
  // links are held may be the adapter's limit, which no text of bluetoothd
  // names: once it refused this device twice at the same count, a third
  // refusal there lasts (an aborted attempt passes in a try or two, a full
  // adapter never).
  void refused(const QString& adapter, const QString& why, std::size_t held, bool lasting);
  // This round's refusals, by adapter name.
  const Refusals& refusals() const { return refusals_; }
  // The pause before the next round, if some refusal may pass and the
  // attempts and the deadline allow; counts it as begun.
  std::optional<std::chrono::milliseconds> pause(TimePoint now, TimePoint deadline);
  // The refusals that may pass are forgotten: those adapters are tried again.
  void nextRound();
  // The failure line's reason once the attempts run out: each adapter's
  // last refusal, across the rounds.
  QString lastWords() const;

 private:
  const RetryPolicy& policy_;
  int made_ = 0;
  int retried_ = 0;
  Refusals refusals_;
  Refusals last_;
  std::set<QString> lasting_;
  // Adapter name -> links it held besides, and how often it refused at that count.
  std::map<QString, std::pair<std::size_t, int>> atCount_;
};

}  // namespace platform::bluez
