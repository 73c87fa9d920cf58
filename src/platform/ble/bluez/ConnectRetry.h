#pragma once

#include <QString>

#include <chrono>
#include <optional>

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

}  // namespace platform::bluez
