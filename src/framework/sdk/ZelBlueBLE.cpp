/*
 * Passes the application's requests on to one shared BLE central, taking the addresses from the
 * device records. The constructor refuses a null central, so the other methods use it unchecked.
 */
#include "framework/sdk/ZelBlueBLE.h"

#include <stdexcept>

ZelBlueBLE::ZelBlueBLE(std::shared_ptr<platform::BleCentral> central) : bleCentral(std::move(central)) {
  if (!bleCentral) throw std::invalid_argument("ZelBlueBLE needs a BLE central service");
}

ZelBlueBLE::~ZelBlueBLE() {
  // The service may outlive the link (others may hold it too): leave no handler
  // behind that points into a model that is gone.
  bleCentral->setConnectionHandler(nullptr);
  bleCentral->setValueHandler(nullptr);
}

void ZelBlueBLE::setConnectionHandler(ConnectionHandler handler) {
  bleCentral->setConnectionHandler(std::move(handler));
}

void ZelBlueBLE::connect(const ZelBleDevice& device) { bleCentral->connect(device.deviceId); }

void ZelBlueBLE::disconnect(const ZelBleDevice& device) { bleCentral->disconnect(device.deviceId); }

// Only the indications are for this device: the value handler is set on the central without a
// deviceId, so it is not limited to it.
void ZelBlueBLE::setNotifyHandler(const QString& deviceId, ValueHandler handler) {
  bleCentral->enableIndications(deviceId, serviceUuid, characteristicUuid);
  bleCentral->setValueHandler(std::move(handler));
}

platform::ScanFeed& ZelBlueBLE::scanResultStream() { return bleCentral->scanResults(); }

void ZelBlueBLE::startScanning() { bleCentral->startScan(); }

void ZelBlueBLE::stopScanning() { bleCentral->stopScan(); }

// Service and characteristic come from the record, not from the constants above. They start out
// empty, so they must be filled in before the first write.
void ZelBlueBLE::displayData(const ZelBleDevice& device, const QByteArray& data) {
  bleCentral->writeWithResponse(device.deviceId, device.serviceId, device.characteristicId, data);
}
