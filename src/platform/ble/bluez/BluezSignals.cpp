/*
 * Decodes a signal with objectSignal and hands the result to the matching method of the mirror,
 * picked at compile time for each alternative of the variant.
 */
#include "platform/ble/bluez/BluezSignals.h"

#include <type_traits>

#include "platform/ble/bluez/BluezWire.h"

namespace platform::bluez {

Applied applySignal(BluezObjects& objects, const BusMessage& signal) {
  return std::visit(
      [&objects](const auto& decoded) {
        using Signal = std::decay_t<decltype(decoded)>;
        if constexpr (std::is_same_v<Signal, PropertiesChange>) {
          objects.propertiesChanged(decoded.path, decoded.interface, decoded.changed, decoded.invalidated);
          // Says the signal was well formed and handed over, not that the mirror changed: an
          // unknown path still gives Applied.
          return Applied::Applied;
        } else if constexpr (std::is_same_v<Signal, InterfacesAdded>) {
          objects.interfacesAdded(decoded.path, decoded.interfaces);
          // Judged by the message alone, so a device announced again also gives DeviceAdded.
          return decoded.interfaces.contains(deviceInterface) ? Applied::DeviceAdded : Applied::Applied;
        } else if constexpr (std::is_same_v<Signal, InterfacesRemoved>) {
          objects.interfacesRemoved(decoded.path, decoded.interfaces);
          return Applied::Applied;
        } else {
          return Applied::Nothing;
        }
      },
      objectSignal(signal));
}

}  // namespace platform::bluez
