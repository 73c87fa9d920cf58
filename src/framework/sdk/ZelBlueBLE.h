#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "framework/sdk/ZelBleDevice.h"
#include "platform/ble/BleCentral.h"
#include "platform/ble/KavrelGatt.h"

// The application's only path to the radio: a thin layer over the platform's
// BLE central service that adds the devices' fixed service and characteristic,
// chooses indications and writes with response, and never waits for an answer.
// Failures of requests surface through the top-level error handler.
class ZelBlueBLE {
 public:
  static inline const QString& serviceUuid = platform::kavrelServiceUuid;
  static inline const QString& characteristicUuid = platform::kavrelCharacteristicUuid;

  using ConnectionHandler = platform::BleCentral::ConnectionHandler;
  using ValueHandler = platform::BleCentral::ValueHandler;

  explicit ZelBlueBLE(std::shared_ptr<platform::BleCentral> central);
  ~ZelBlueBLE();
  ZelBlueBLE(const ZelBlueBLE&) = delete;
  ZelBlueBLE& operator=(const ZelBlueBLE&) = delete;

  void setConnectionHandler(ConnectionHandler handler);
  void connect(const ZelBleDevice& device);
  void disconnect(const ZelBleDevice& device);
  void setNotifyHandler(const QString& deviceId, ValueHandler handler);
  platform::ScanFeed& scanResultStream();
  void startScanning();
  void stopScanning();
  void displayData(const ZelBleDevice& device, const QByteArray& data);

  const std::shared_ptr<platform::BleCentral> bleCentral;
};
