#pragma once

#include <QString>

namespace platform::bluez {

// Whether a kernel of this release (as `uname -r` gives it) keeps an LE
// connection attempt that the controller failed to establish until the
// adapter is switched off. Such an attempt reads to the kernel as one
// still under way: bluetoothd's Connect goes unanswered and later connects
// to that device through that adapter wait on it. Linux 6.1's
// hci_abort_conn only asks the controller to cancel it, which a controller
// with no attempt left refuses; 6.12's (through hci_abort_conn_sync and
// hci_conn_failed) frees it whatever the controller answers, as the
// device's Disconnect closes its socket. The releases between were not
// tried: taken to keep it.
bool keepsFailedAttempts(const QString& release);

// The running kernel's release; empty if it cannot be read.
QString kernelRelease();

// Whether the kernel's radio switch of the adapter (hci0) is set, by
// software (airplane mode, `rfkill block`) or by its hardware switch, as
// any user may read it under `sysClassBluetooth` (/sys/class/bluetooth).
// For a bluetoothd that does not say why an adapter is off (5.66 has no
// PowerState). False where there is no switch to read.
bool rfkillBlocked(const QString& sysClassBluetooth, const QString& adapter);

}  // namespace platform::bluez
