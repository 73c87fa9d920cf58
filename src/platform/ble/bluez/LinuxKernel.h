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

}  // namespace platform::bluez
