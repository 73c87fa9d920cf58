/*
 * Takes one device's link from connecting to closing, as a state machine driven by the radio's
 * signals. open() subscribes to the controller, and the answer to each setup step starts the next,
 * until the indications are confirmed and the central hears of the connection. From then on values
 * go up to the central, and writes come down through the queue, whose answer waits in writeAnswer_
 * until the service reports the outcome. A failure while opening runs through fail(), close() and
 * finish(), and finish() hands the link back to the central.
 */
#include "platform/ble/qtbluetooth/RadioLink.h"

#include "platform/ble/KavrelGatt.h"
#include "platform/ble/qtbluetooth/RadioBleCentral.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform {

// The link begins in Opening, but nothing is heard or sent until open(). The queue's callback
// sends one write and keeps its answer for the `written` signal or onServiceError() to call: an
// empty text means success, any other text is the reason for the failure.
RadioLink::RadioLink(RadioBleCentral& central, QtRadio& radio, const QString& deviceId)
    : QObject(&central),
      central_(central),
      deviceId_(deviceId),
      controller_(radio.makeController(deviceId)),
      deadline_(clock()),
      indicationDeadline_(clock()),
      writes_(deviceId, WriteQueue::Timing{}, clock(),
              [this](const WriteQueue::Write& write, WriteQueue::Answer answer) {
                // Checked when the write was asked for; gone since, it fails with one line.
                if (state_ != State::Ready || !service_ || !service_->hasCharacteristic(write.characteristic)) {
                  answer(QStringLiteral("not connected"));
                  return;
                }
                // Windows' backend drops a write it cannot deliver without a
                // word; the queue's deadline answers it then.
                writeAnswer_ = std::move(answer);
                service_->write(write.characteristic, write.value);
              }) {}

RadioLink::~RadioLink() = default;

void RadioLink::open() {
  subscriptions_.push_back(controller_->connected.listen([this] {
    if (state_ == State::Opening) controller_->discoverServices();
  }));
  subscriptions_.push_back(controller_->servicesDiscovered.listen([this] { onServicesDiscovered(); }));
  subscriptions_.push_back(controller_->failed.listen([this] {
    // Once up, a link that goes down comes as an error and then as
    // "disconnected", which ends it.
    if (state_ == State::Opening) fail(controller_->errorString());
  }));
  // While opening, a lost link is a failure and needs a reason. Later it ends a link that was up,
  // or is what close() was waiting for, so finish() runs without a message.
  subscriptions_.push_back(controller_->disconnected.listen([this] {
    if (state_ == State::Opening) {
      fail(QStringLiteral("the link went down while it was being set up"));
    } else {
      finish();
    }
  }));
  // One deadline spans all the setup steps, so a slow step leaves less time for the rest. The
  // 20000 ms are printed as 20 s.
  deadline_.start(connectTimeout, lifetime_.guard([this] {
    // Windows tells nothing more than that the steps did not end.
    fail(QStringLiteral("no answer within %1 s; the system gives no reason (the device may be off or out of "
                        "range, or the adapter may have no room for another link)")
             .arg(connectTimeout.count() / 1000));
  }));
  // Comes after the subscriptions and the deadline, so that an outcome signalled from inside the
  // call is still heard.
  controller_->connectToDevice();
}

void RadioLink::onServicesDiscovered() {
  // A repeated signal must not put a second service in place of the one already subscribed to.
  if (state_ != State::Opening || service_) return;
  service_ = controller_->openService(kavrelServiceUuid);
  if (!service_) {
    fail(QStringLiteral("the device has no service %1").arg(kavrelServiceUuid));
    return;
  }
  subscriptions_.push_back(service_->detailsDiscovered.listen([this] { onDetailsDiscovered(); }));
  subscriptions_.push_back(service_->indicationsEnabled.listen([this] { onIndicationsEnabled(); }));
  subscriptions_.push_back(service_->written.listen([this] {
    // The answer is moved out before it is called: if it makes the queue send the next write, that
    // write stores its own answer in writeAnswer_.
    if (auto answer = std::move(writeAnswer_)) answer(QString());
  }));
  values_ = service_->changed.listen([this](const QString& characteristic, const QByteArray& value) {
    // Values that arrive before Ready or while closing are dropped, so the central delivers none
    // for a device it does not show as connected.
    if (state_ == State::Ready) central_.linkValue(deviceId_, characteristic, value);
  });
  serviceFailures_ =
      service_->failed.listen([this](GattService::Error error, int code) { onServiceError(error, code); });
  service_->discoverDetails();
}

void RadioLink::onDetailsDiscovered() {
  if (state_ != State::Opening) return;
  if (!service_->hasCharacteristic(kavrelCharacteristicUuid)) {
    fail(QStringLiteral("the device has no characteristic %1").arg(kavrelCharacteristicUuid));
  } else if (!service_->canIndicate(kavrelCharacteristicUuid)) {
    fail(QStringLiteral("characteristic %1 cannot indicate").arg(kavrelCharacteristicUuid));
  } else {
    service_->enableIndications(kavrelCharacteristicUuid);
  }
}

void RadioLink::onIndicationsEnabled() {
  // The same signal confirms two things: the last setup step while opening, and later a request
  // made through enableIndications().
  if (state_ == State::Opening) {
    deadline_.stop();
    // Ready is set before the central is told, because a listener may write from inside that call
    // and the queue's callback refuses writes in any other state.
    state_ = State::Ready;
    central_.linkConnected(deviceId_);
  } else {
    indicationDeadline_.stop();
  }
}

void RadioLink::onServiceError(GattService::Error error, int code) {
  // While opening, any service error ends the whole attempt. Afterwards an error costs only the
  // request it belongs to, and the link stays up.
  if (state_ == State::Opening) {
    fail(error == GattService::Error::DescriptorWrite
             ? QStringLiteral("the device refused to enable indications")
             : QStringLiteral("discovering the service's details failed (error %1)").arg(code));
    return;
  }
  switch (error) {
    case GattService::Error::CharacteristicWrite:
      if (auto answer = std::move(writeAnswer_)) answer(QStringLiteral("the device refused it"));
      return;
    case GattService::Error::DescriptorWrite:
      indicationDeadline_.stop();
      reportLater(QStringLiteral("Bluetooth: enabling indications on %1 failed: the device refused it").arg(deviceId_));
      return;
    case GattService::Error::Other:
      reportLater(QStringLiteral("Bluetooth: service error %1 on %2").arg(code).arg(deviceId_));
      return;
  }
}

// `request` is the start of the sentence: "write to" gives "Bluetooth: write to <device> failed:
// the device has no characteristic <uuid>".
bool RadioLink::hasCharacteristic(const QString& uuid, const QString& request) const {
  if (service_ && service_->hasCharacteristic(uuid)) return true;
  reportLater(
      QStringLiteral("Bluetooth: %1 %2 failed: the device has no characteristic %3").arg(request, deviceId_, uuid));
  return false;
}

void RadioLink::enableIndications(const QString& characteristicUuid) {
  // The data characteristic's are on since the link was set up.
  if (characteristicUuid.compare(kavrelCharacteristicUuid, Qt::CaseInsensitive) == 0) return;
  const QString request = QStringLiteral("enabling indications on");
  if (!hasCharacteristic(characteristicUuid, request)) return;
  if (!service_->canIndicate(characteristicUuid)) {
    reportLater(QStringLiteral("Bluetooth: %1 %2 failed: characteristic %3 cannot indicate")
                    .arg(request, deviceId_, characteristicUuid));
    return;
  }
  // Running out of time here only prints a line; it does not close the link.
  indicationDeadline_.start(WriteQueue::Timing{}.giveUpAfter, lifetime_.guard([this, request] {
    reportLater(QStringLiteral("Bluetooth: %1 %2 failed: no answer within %3 s")
                    .arg(request, deviceId_)
                    .arg(WriteQueue::Timing{}.giveUpAfter.count() / 1000));
  }));
  service_->enableIndications(characteristicUuid);
}

void RadioLink::write(const QString& characteristicUuid, const QByteArray& value) {
  // Fails now, not when its turn comes, for a wrong characteristic.
  if (hasCharacteristic(characteristicUuid, QStringLiteral("write to"))) writes_.push({characteristicUuid, value});
}

void RadioLink::fail(const QString& reason) {
  // The first failure is the one reported. Errors that follow while the link is going down are its
  // consequences and stay silent.
  if (state_ == State::Closing || state_ == State::Closed) return;
  reportLater(QStringLiteral("Bluetooth: connection to %1 failed: %2").arg(deviceId_, reason));
  close();
}

void RadioLink::close() {
  if (state_ == State::Closing || state_ == State::Closed) return;
  // Set before anything below can call back, so that a nested close() or fail() returns at once.
  state_ = State::Closing;
  indicationDeadline_.stop();
  writes_.drop(QStringLiteral("disconnecting"));
  if (!controller_->isUnconnected()) {
    // A link that does not report going down is given up all the same.
    deadline_.start(closeTimeout, lifetime_.guard([this] { finish(); }));
    controller_->disconnectFromDevice();  // may report the link down inside
    return;
  }
  finish();
}

void RadioLink::finish() {
  // Both the disconnected signal and the closing deadline can lead here; whichever comes first
  // ends the link, and the central is told once.
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  deadline_.stop();
  indicationDeadline_.stop();
  central_.linkClosed(deviceId_);  // deletes this link later; nothing may follow here
}

}  // namespace platform
