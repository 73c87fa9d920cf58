#include "platform/ble/qtbluetooth/RadioLink.h"

#include <QBluetoothDeviceInfo>

#include "platform/ble/qtbluetooth/RadioBleCentral.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {

RadioLink::RadioLink(RadioBleCentral& central, const QString& deviceId)
    : QObject(&central),
      central_(central),
      deviceId_(deviceId),
      deadline_(clock()),
      writes_(
          deviceId, WriteQueue::Timing{}, clock(), [this](const WriteQueue::Write& write, WriteQueue::Answer answer) {
            // Checked when the write was asked for; gone since, it fails with one line.
            const QLowEnergyCharacteristic target =
                service_ ? service_->characteristic(QBluetoothUuid(write.characteristic)) : QLowEnergyCharacteristic();
            if (!target.isValid() || state_ != State::Ready) {
              answer(QStringLiteral("not connected"));
              return;
            }
            writeAnswer_ = std::move(answer);
            service_->writeCharacteristic(target, write.value, QLowEnergyService::WriteWithResponse);
          }) {}

void RadioLink::open() {
  QBluetoothDeviceInfo info(QBluetoothAddress(deviceId_), QString(), 0);
  info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
  controller_ = QLowEnergyController::createCentral(info, this);

  QObject::connect(controller_, &QLowEnergyController::connected, this,
                   [this] { guarded([&] { controller_->discoverServices(); }); });
  QObject::connect(controller_, &QLowEnergyController::discoveryFinished, this,
                   [this] { guarded([&] { onServicesDiscovered(); }); });
  QObject::connect(controller_, &QLowEnergyController::errorOccurred, this,
                   [this](QLowEnergyController::Error) { guarded([&] { fail(controller_->errorString()); }); });
  QObject::connect(controller_, &QLowEnergyController::disconnected, this, [this] {
    guarded([&] {
      if (state_ == State::Opening) {
        fail(QStringLiteral("the link went down while it was being set up"));
      } else {
        finish();
      }
    });
  });
  deadline_.start(connectTimeout,
                  [this] { fail(QStringLiteral("no answer within %1 s").arg(connectTimeout.count() / 1000)); });
  controller_->connectToDevice();
}

void RadioLink::onServicesDiscovered() {
  if (state_ != State::Opening) return;
  const QBluetoothUuid uuid(kavrelServiceUuid);
  if (!controller_->services().contains(uuid)) {
    fail(QStringLiteral("the device has no service %1").arg(kavrelServiceUuid));
    return;
  }
  service_ = controller_->createServiceObject(uuid, this);
  if (!service_) {
    fail(QStringLiteral("service %1 could not be opened").arg(kavrelServiceUuid));
    return;
  }
  QObject::connect(service_, &QLowEnergyService::stateChanged, this, [this](QLowEnergyService::ServiceState state) {
    guarded([&] {
      if (state != QLowEnergyService::RemoteServiceDiscovered || state_ != State::Opening) return;
      deadline_.stop();
      state_ = State::Ready;
      central_.linkConnected(deviceId_);
    });
  });
  QObject::connect(
      service_, &QLowEnergyService::characteristicChanged, this,
      [this](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
        guarded([&] { central_.linkValue(deviceId_, characteristic.uuid().toString(QUuid::WithoutBraces), value); });
      });
  QObject::connect(service_, &QLowEnergyService::characteristicWritten, this, [this] {
    guarded([&] {
      if (auto answer = std::move(writeAnswer_)) answer(QString());
    });
  });
  QObject::connect(service_, &QLowEnergyService::errorOccurred, this,
                   [this](QLowEnergyService::ServiceError error) { guarded([&] { onServiceError(error); }); });
  service_->discoverDetails();
}

void RadioLink::onServiceError(QLowEnergyService::ServiceError error) {
  switch (error) {
    case QLowEnergyService::CharacteristicWriteError:
      if (auto answer = std::move(writeAnswer_)) answer(QStringLiteral("the device refused it"));
      return;
    case QLowEnergyService::DescriptorWriteError:
      reportLater(QStringLiteral("Bluetooth: enabling indications on %1 failed").arg(deviceId_));
      return;
    default:
      if (state_ == State::Opening) {
        fail(QStringLiteral("discovering the service's details failed (error %1)").arg(int(error)));
      } else {
        reportLater(QStringLiteral("Bluetooth: service error %1 on %2").arg(int(error)).arg(deviceId_));
      }
  }
}

QLowEnergyCharacteristic RadioLink::characteristic(const QString& uuid, const QString& request) const {
  const QLowEnergyCharacteristic characteristic =
      service_ ? service_->characteristic(QBluetoothUuid(uuid)) : QLowEnergyCharacteristic();
  if (!characteristic.isValid()) {
    reportLater(
        QStringLiteral("Bluetooth: %1 %2 failed: the device has no characteristic %3").arg(request, deviceId_, uuid));
  }
  return characteristic;
}

void RadioLink::enableIndications(const QString& characteristicUuid) {
  const QString request = QStringLiteral("enabling indications on");
  const QLowEnergyCharacteristic target = characteristic(characteristicUuid, request);
  if (!target.isValid()) return;
  const QLowEnergyDescriptor configuration = target.clientCharacteristicConfiguration();
  if (!configuration.isValid()) {
    reportLater(QStringLiteral("Bluetooth: %1 %2 failed: characteristic %3 cannot indicate")
                    .arg(request, deviceId_, characteristicUuid));
    return;
  }
  service_->writeDescriptor(configuration, QLowEnergyCharacteristic::CCCDEnableIndication);
}

void RadioLink::write(const QString& characteristicUuid, const QByteArray& value) {
  // Fails now, not when its turn comes, for a wrong characteristic.
  if (characteristic(characteristicUuid, QStringLiteral("write to")).isValid()) {
    writes_.push({characteristicUuid, value});
  }
}

void RadioLink::fail(const QString& reason) {
  if (state_ == State::Closing || state_ == State::Closed) return;
  reportLater(QStringLiteral("Bluetooth: connection to %1 failed: %2").arg(deviceId_, reason));
  close();
}

void RadioLink::close() {
  if (state_ == State::Closing || state_ == State::Closed) return;
  state_ = State::Closing;
  writes_.drop(QStringLiteral("disconnecting"));
  if (controller_ && controller_->state() != QLowEnergyController::UnconnectedState) {
    // A link that does not report going down is given up all the same.
    deadline_.start(closeTimeout, [this] { finish(); });
    controller_->disconnectFromDevice();
    return;
  }
  finish();
}

void RadioLink::finish() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  deadline_.stop();
  central_.linkClosed(deviceId_);  // deletes this link later; nothing may follow here
}

}  // namespace platform
