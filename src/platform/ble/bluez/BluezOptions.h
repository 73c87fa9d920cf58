#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace platform {
class Clock;
}

namespace platform::bluez {

// The waits of the Linux radio service.
struct Options {
  std::chrono::milliseconds connectTimeout{20000};
  // A write not answered within this is reported, once.
  std::chrono::milliseconds writeTimeout{5000};
  // bluetoothd keeps one write per characteristic until the ATT layer
  // answers or its 30 s ATT timeout drops the link: the next write waits
  // for that answer, this long at most.
  std::chrono::milliseconds writeAnswerTimeout{35000};
  // At exit, bluetoothd answers Disconnect after its own 2 s disconnect
  // timer; this much is waited for at most.
  std::chrono::milliseconds exitTimeout{3000};
  // A discovery that stopped unasked is started again after this; a
  // refused start is retried after this, doubling up to retryMax.
  std::chrono::milliseconds restartDiscoveryAfter{250};
  std::chrono::milliseconds retryMax{30000};
  // A start answered "in progress" must show Discovering within this.
  std::chrono::milliseconds discoveryConfirm{2000};
  // Beside another client's discovery, the start of a rejoin waits this
  // long after the stop, for the kernel's scan to have stopped: a start
  // that bluetoothd takes before that is carried out only 5 s later.
  std::chrono::milliseconds rejoinPause{150};
  // Under a controller's duplicate filter: a Kavrel device quiet this long
  // on an adapter has that adapter's scan restarted; one quiet for
  // scanGone is taken for gone. Checked every renewalCheck. The state
  // check allows 5 s between reports: room for a restart whose report was
  // lost (seen with the VM's emulated controllers) and the next one.
  std::chrono::milliseconds scanQuiet{1500};
  std::chrono::milliseconds scanGone{10000};
  std::chrono::milliseconds renewalCheck{250};
  // A connect refused for a reason that may pass (an aborted attempt) is
  // tried again this often more, within connectTimeout, the first time
  // after connectRetryPause and each pause twice the one before. Real
  // radios abort a fair share of connects that then come good (in some
  // rooms a third), and the field's clients try again four or five times.
  int connectRetries = 3;
  std::chrono::milliseconds connectRetryPause{500};
  // A bluetoothd that does not answer is asked again after this.
  std::chrono::milliseconds serviceTimeout{5000};
  // Every wait runs on this clock; none given: the application's.
  Clock* clock = nullptr;
  // Whether the kernel keeps an attempt the controller failed to establish
  // (see LinuxKernel.h); none given: the running kernel's.
  std::optional<bool> kernelKeepsFailedAttempts = std::nullopt;
  // Where the kernel shows each adapter's radio switch.
  QString sysClassBluetooth = QStringLiteral("/sys/class/bluetooth");
};

}  // namespace platform::bluez
