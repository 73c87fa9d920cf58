/*
 * Implements the radio interfaces on top of Qt Bluetooth, turning Qt's signals into the project's
 * own and Qt's types into strings, byte arrays and small enums. A factory hands out scan agents,
 * adapter watchers and controllers, and a controller in turn opens services. For a GATT exchange
 * the order is: connect, discover services, open one, discover its details, then write or enable
 * indications. Each step ends in a signal that the caller waits for before it takes the next.
 */
#include "platform/ble/qtbluetooth/QtRadio.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QLowEnergyController>
#include <QLowEnergyService>

namespace platform {
namespace {

// Each connection uses the Qt object itself as context, so it ends when that object is destroyed
// and no lambda runs on a dead wrapper.
class QtScanAgent final : public ScanAgent {
 public:
  QtScanAgent() {
    agent_.setLowEnergyDiscoveryTimeout(0);  // scan until stopped
    auto sight = [this](const QBluetoothDeviceInfo& info) {
      // A null address becomes an empty string rather than a text of zeros, because AgentScanner
      // falls back to the UUID only when the address is empty.
      sighted.notify(AgentSighting{info.name(), info.address().isNull() ? QString() : info.address().toString(),
                                   info.deviceUuid().toString(QUuid::WithoutBraces), info.rssi()});
    };
    QObject::connect(&agent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, &agent_, sight);
    // The set of changed fields is dropped: an update is passed on as a full sighting, just like a
    // first discovery.
    QObject::connect(&agent_, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, &agent_,
                     [sight](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { sight(info); });
    QObject::connect(
        &agent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, &agent_,
        [this](QBluetoothDeviceDiscoveryAgent::Error error) {
          // Only "powered off" is kept apart, since AgentScanner words its message by it; for the
          // rest it asks errorString().
          failed.notify(error == QBluetoothDeviceDiscoveryAgent::PoweredOffError ? Error::PoweredOff : Error::Other);
        });
  }
  void start() override { agent_.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod); }
  void stop() override { agent_.stop(); }
  bool isActive() const override { return agent_.isActive(); }
  QString errorString() const override { return agent_.errorString(); }

 private:
  QBluetoothDeviceDiscoveryAgent agent_;
};

class QtHostRadio final : public HostRadio {
 public:
  QtHostRadio() {
    QObject::connect(&local_, &QBluetoothLocalDevice::hostModeStateChanged, &local_,
                     [this](QBluetoothLocalDevice::HostMode mode) {
                       // Connectable and discoverable both count as on, so a change between them
                       // announces true again; AgentScanner ignores such repeats.
                       switched.notify(mode != QBluetoothLocalDevice::HostPoweredOff);
                     });
  }
  bool exists() const override { return local_.isValid(); }
  // Without an adapter this is false, the same as for a radio switched off; exists() tells the two
  // apart.
  bool isOn() const override { return local_.isValid() && local_.hostMode() != QBluetoothLocalDevice::HostPoweredOff; }

 private:
  QBluetoothLocalDevice local_;
};

// Gives lower-case text with hyphens and no braces, so UUIDs from here should be compared with
// that form in mind.
QString uuidText(const QBluetoothUuid& uuid) { return uuid.toString(QUuid::WithoutBraces); }

// Wraps and owns one service object. Characteristics can be looked up only once detailsDiscovered
// has come; until then find() has nothing to return.
class QtGattService final : public GattService {
 public:
  explicit QtGattService(QLowEnergyService* service) : service_(service) {
    QObject::connect(service_.get(), &QLowEnergyService::stateChanged, service_.get(),
                     [this](QLowEnergyService::ServiceState state) {
                       // The states on the way there are not announced.
                       if (state == QLowEnergyService::RemoteServiceDiscovered) detailsDiscovered.notify();
                     });
    QObject::connect(service_.get(), &QLowEnergyService::characteristicChanged, service_.get(),
                     [this](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
                       changed.notify(uuidText(characteristic.uuid()), value);
                     });
    // The signal carries neither characteristic nor value, so a listener must know which write it
    // is waiting for.
    QObject::connect(service_.get(), &QLowEnergyService::characteristicWritten, service_.get(),
                     [this] { written.notify(); });
    QObject::connect(service_.get(), &QLowEnergyService::descriptorWritten, service_.get(),
                     [this](const QLowEnergyDescriptor& descriptor) {
                       // Writes to other descriptors also arrive here and must not pass for a
                       // confirmed subscription.
                       if (descriptor.type() == QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration) {
                         indicationsEnabled.notify();
                       }
                     });
    QObject::connect(service_.get(), &QLowEnergyService::errorOccurred, service_.get(),
                     [this](QLowEnergyService::ServiceError error) {
                       // The kind tells which request failed, and Qt's own code goes along
                       // unchanged as the second argument.
                       const Error kind = error == QLowEnergyService::CharacteristicWriteError
                                              ? Error::CharacteristicWrite
                                          : error == QLowEnergyService::DescriptorWriteError ? Error::DescriptorWrite
                                                                                             : Error::Other;
                       failed.notify(kind, int(error));
                     });
  }
  // Qt's default mode would also read every value, which costs a round trip for each.
  void discoverDetails() override { service_->discoverDetails(QLowEnergyService::SkipValueDiscovery); }
  bool hasCharacteristic(const QString& uuid) const override { return find(uuid).isValid(); }
  bool canIndicate(const QString& uuid) const override {
    // An unknown UUID gives an invalid characteristic, whose descriptor is invalid too, so the
    // answer is false without a separate check.
    return find(uuid).clientCharacteristicConfiguration().isValid();
  }
  void write(const QString& uuid, const QByteArray& value) override {
    // The mode matters: Qt emits characteristicWritten, and so `written`, only for writes that the
    // device confirms.
    service_->writeCharacteristic(find(uuid), value, QLowEnergyService::WriteWithResponse);
  }
  void enableIndications(const QString& uuid) override {
    // The outcome comes back through descriptorWritten as indicationsEnabled, or as a
    // DescriptorWrite failure.
    service_->writeDescriptor(find(uuid).clientCharacteristicConfiguration(),
                              QLowEnergyCharacteristic::CCCDEnableIndication);
  }

 private:
  QLowEnergyCharacteristic find(const QString& uuid) const { return service_->characteristic(QBluetoothUuid(uuid)); }

  // Deleted directly, not by deleteLater(), so the wrapper must not be destroyed from inside a
  // signal of this service.
  std::unique_ptr<QLowEnergyService> service_;
};

// Drives the connection to one device as the central side. The Qt controller is made once, in the
// constructor, and reused by each call.
class QtGattController final : public GattController {
 public:
  explicit QtGattController(const QString& deviceId) {
    // The device is described by its address alone; name and device class stay blank, as
    // connecting does not need them.
    QBluetoothDeviceInfo info(QBluetoothAddress(deviceId), QString(), 0);
    // An info built by hand does not say which kind of Bluetooth the device speaks, so low energy
    // is set explicitly.
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    controller_.reset(QLowEnergyController::createCentral(info));
    QLowEnergyController* c = controller_.get();
    QObject::connect(c, &QLowEnergyController::connected, c, [this] { connected.notify(); });
    QObject::connect(c, &QLowEnergyController::disconnected, c, [this] { disconnected.notify(); });
    QObject::connect(c, &QLowEnergyController::discoveryFinished, c, [this] { servicesDiscovered.notify(); });
    QObject::connect(c, &QLowEnergyController::errorOccurred, c,
                     [this](QLowEnergyController::Error) { failed.notify(); });
  }
  void connectToDevice() override { controller_->connectToDevice(); }
  void disconnectFromDevice() override { controller_->disconnectFromDevice(); }
  bool isUnconnected() const override { return controller_->state() == QLowEnergyController::UnconnectedState; }
  void discoverServices() override { controller_->discoverServices(); }
  std::unique_ptr<GattService> openService(const QString& uuid) override {
    // Works only after servicesDiscovered. The service is created without a parent, so the wrapper
    // becomes its sole owner.
    QLowEnergyService* service = controller_->createServiceObject(QBluetoothUuid(uuid));  // null if not found
    return service ? std::make_unique<QtGattService>(service) : nullptr;
  }
  QString errorString() const override { return controller_->errorString(); }

 private:
  std::unique_ptr<QLowEnergyController> controller_;
};

// Keeps no state: each call makes a new, independent object that the caller owns and that may
// outlive the factory.
class QtBluetoothRadio final : public QtRadio {
 public:
  std::unique_ptr<ScanAgent> makeAgent() override { return std::make_unique<QtScanAgent>(); }
  std::unique_ptr<HostRadio> makeHost() override { return std::make_unique<QtHostRadio>(); }
  std::unique_ptr<GattController> makeController(const QString& deviceId) override {
    return std::make_unique<QtGattController>(deviceId);
  }
};

}  // namespace

std::shared_ptr<QtRadio> makeQtRadio() { return std::make_shared<QtBluetoothRadio>(); }

}  // namespace platform
