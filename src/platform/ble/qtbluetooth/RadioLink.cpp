#include "platform/ble/qtbluetooth/RadioLink.h"

#include <QBluetoothDeviceInfo>

#include "platform/ble/qtbluetooth/RadioBleCentral.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {

RadioLink::RadioLink(RadioBleCentral& central, const QString& deviceId)
    : QObject(&central), central_(central), deviceId_(deviceId) {
  deadline_.setSingleShot(true);
}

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
  QObject::connect(&deadline_, &QTimer::timeout, this, [this] {
    guarded([&] {
      if (state_ == State::Opening) {
        fail(QStringLiteral("no answer within %1 s").arg(connectTimeoutMs / 1000));
      } else {
        finish();  // the link did not report going down: give it up all the same
      }
    });
  });
  deadline_.start(connectTimeoutMs);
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
    if (state != QLowEnergyService::RemoteServiceDiscovered || state_ != State::Opening) return;
    deadline_.stop();
    state_ = State::Ready;
    central_.linkConnected(deviceId_);
  });
  QObject::connect(service_, &QLowEnergyService::characteristicChanged, this,
                   [this](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
                     central_.linkValue(deviceId_, characteristic.uuid().toString(QUuid::WithoutBraces), value);
                   });
  QObject::connect(service_, &QLowEnergyService::characteristicWritten, this, [this] {
    writing_ = false;
    writeNext();
  });
  QObject::connect(service_, &QLowEnergyService::errorOccurred, this, [this](QLowEnergyService::ServiceError error) {
    guarded([&] {
      switch (error) {
        case QLowEnergyService::CharacteristicWriteError:
          writing_ = false;
          writeNext();
          throw std::runtime_error(QStringLiteral("Bluetooth: write to %1 failed").arg(deviceId_).toStdString());
        case QLowEnergyService::DescriptorWriteError:
          throw std::runtime_error(
              QStringLiteral("Bluetooth: enabling indications on %1 failed").arg(deviceId_).toStdString());
        default:
          if (state_ == State::Opening) {
            fail(QStringLiteral("discovering the service's details failed (error %1)").arg(int(error)));
          } else {
            throw std::runtime_error(
                QStringLiteral("Bluetooth: service error %1 on %2").arg(int(error)).arg(deviceId_).toStdString());
          }
      }
    });
  });
  service_->discoverDetails();
}

QLowEnergyCharacteristic RadioLink::characteristic(const QString& uuid) const {
  const QLowEnergyCharacteristic characteristic = service_->characteristic(QBluetoothUuid(uuid));
  if (!characteristic.isValid()) {
    throw std::runtime_error(
        QStringLiteral("Bluetooth: %1 has no characteristic %2").arg(deviceId_, uuid).toStdString());
  }
  return characteristic;
}

void RadioLink::enableIndications(const QString& characteristicUuid) {
  const QLowEnergyDescriptor configuration = characteristic(characteristicUuid).clientCharacteristicConfiguration();
  if (!configuration.isValid()) {
    throw std::runtime_error(QStringLiteral("Bluetooth: characteristic %1 of %2 cannot indicate")
                                 .arg(characteristicUuid, deviceId_)
                                 .toStdString());
  }
  service_->writeDescriptor(configuration, QLowEnergyCharacteristic::CCCDEnableIndication);
}

void RadioLink::write(const QString& characteristicUuid, const QByteArray& value) {
  characteristic(characteristicUuid);  // fails now, not later, for a wrong characteristic
  writes_.push_back({characteristicUuid, value});
  writeNext();
}

void RadioLink::writeNext() {
  // One write at a time per device, so that they arrive in order.
  if (writing_ || writes_.empty() || state_ != State::Ready) return;
  const Write next = writes_.front();
  writes_.pop_front();
  writing_ = true;
  service_->writeCharacteristic(characteristic(next.characteristicUuid), next.value,
                                QLowEnergyService::WriteWithResponse);
}

void RadioLink::fail(const QString& reason) {
  if (state_ == State::Closing || state_ == State::Closed) return;
  reportError(QStringLiteral("Bluetooth: connection to %1 failed: %2").arg(deviceId_, reason));
  close();
}

void RadioLink::close() {
  if (state_ == State::Closing || state_ == State::Closed) return;
  state_ = State::Closing;
  writes_.clear();
  if (controller_ && controller_->state() != QLowEnergyController::UnconnectedState) {
    deadline_.start(5000);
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
