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
      // Another connect of the device under way (bluetoothd's own, or
      // another program's): it ends soon, and one that links is taken over.
      "org.bluez.Error.InProgress",
      "org.bluez.Error.Failed: Operation already in progress",
  };
  return std::any_of(std::begin(passing), std::end(passing),
                     [&](const char* reason) { return why.startsWith(QLatin1String(reason)); });
}

std::optional<std::chrono::milliseconds> RetryPolicy::pauseAfter(int made, int retried, TimePoint now,
                                                                 TimePoint deadline) const {
  if (made >= attempts) return std::nullopt;
  const std::chrono::milliseconds pause = firstPause * (1 << std::min(retried, 16));
  if (now + pause >= deadline) return std::nullopt;
  return pause;
}

}  // namespace platform::bluez
