#pragma once

#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BusMessage.h"

namespace platform::bluez {

// What a signal of bluetoothd's object manager or of its properties did.
enum class Applied { Nothing, Applied, DeviceAdded };

// Takes a signal of bluetoothd into the mirror, reading only the properties
// that the mirror keeps; a signal of another shape changes nothing. Whose
// signal it is, is the caller's to check.
Applied applySignal(BluezObjects& objects, const BusMessage& signal);

}  // namespace platform::bluez
