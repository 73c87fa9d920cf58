#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "platform/time/Clock.h"

// What the application keeps of one BLE peripheral. Records are shared by
// the lists, the screens and waiting operations, never copied: hold them by
// `std::shared_ptr`.
struct ZelBleDevice {
  ZelBleDevice(QString name, QString deviceId, QString rssi)
      : name(std::move(name)), deviceId(std::move(deviceId)), rssi(std::move(rssi)) {}
  ZelBleDevice(const ZelBleDevice&) = delete;
  ZelBleDevice& operator=(const ZelBleDevice&) = delete;

  // Builds a record from the keys "name" and "deviceId" (both must be text)
  // and "rssi" (kept as its text form, "null" when missing). Throws
  // std::invalid_argument when "name" or "deviceId" is missing or not text.
  static std::shared_ptr<ZelBleDevice> fromScanResult(const QVariantMap& result);

  bool isConnected = false;
  bool isPowerOn = false;
  // Last heard while idle; monotonic, so that a change of the computer's
  // clock cannot switch devices off or keep them on.
  std::optional<platform::TimePoint> bleReceiveTime;
  bool isConnectRequest = false;
  bool isDisconnectRequest = false;
  QString serviceId;
  QString characteristicId;
  QString name;
  // The record's identity, and the key of the model's indexes.
  const QString deviceId;
  QString rssi;
};

using ZelBleDevicePtr = std::shared_ptr<ZelBleDevice>;
