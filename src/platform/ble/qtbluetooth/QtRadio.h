#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "platform/events/Signal.h"

namespace platform {

// What the Qt Bluetooth service uses of Qt Bluetooth, cut down to what it
// needs, so that its tests can run it against a model of the Windows backend.
// The Qt forwarders (QtRadio.cpp) add nothing of their own. Every signal may
// be emitted from inside the call that caused it, as Qt's backends do.

// One report of Qt's discovery agent (deviceDiscovered or deviceUpdated).
struct AgentSighting {
  QString name;
  QString address;  // empty where the platform gives a UUID instead
  QString uuid;
  int rssi = 0;
};

// QBluetoothDeviceDiscoveryAgent, low energy only, scanning until stopped.
class ScanAgent {
 public:
  enum class Error { PoweredOff, Other };
  virtual ~ScanAgent() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  virtual QString errorString() const = 0;

  Signal<AgentSighting> sighted;
  Signal<Error> failed;
};

// QBluetoothLocalDevice: is there an adapter, and is its radio on.
class HostRadio {
 public:
  virtual ~HostRadio() = default;
  virtual bool exists() const = 0;
  virtual bool isOn() const = 0;

  Signal<bool> switched;  // hostModeStateChanged: on (true) or off
};

// A QLowEnergyService: one GATT service of a connected device.
class GattService {
 public:
  enum class Error { CharacteristicWrite, DescriptorWrite, Other };
  virtual ~GattService() = default;
  // Finds the characteristics and their descriptors without reading any value.
  virtual void discoverDetails() = 0;
  virtual bool hasCharacteristic(const QString& uuid) const = 0;
  virtual bool canIndicate(const QString& uuid) const = 0;               // has a CCCD
  virtual void write(const QString& uuid, const QByteArray& value) = 0;  // with response
  virtual void enableIndications(const QString& uuid) = 0;               // writes the CCCD

  Signal<> detailsDiscovered;
  Signal<QString, QByteArray> changed;  // characteristic, value
  Signal<> written;
  Signal<> indicationsEnabled;  // the CCCD write was confirmed
  Signal<Error, int> failed;    // and Qt's error code
};

// A central QLowEnergyController for one device.
class GattController {
 public:
  virtual ~GattController() = default;
  virtual void connectToDevice() = 0;
  virtual void disconnectFromDevice() = 0;
  virtual bool isUnconnected() const = 0;
  virtual void discoverServices() = 0;
  // The discovered service, or null if the device has none with that UUID.
  virtual std::unique_ptr<GattService> openService(const QString& uuid) = 0;
  virtual QString errorString() const = 0;

  Signal<> connected;
  Signal<> disconnected;
  Signal<> servicesDiscovered;
  Signal<> failed;
};

class QtRadio {
 public:
  virtual ~QtRadio() = default;
  virtual std::unique_ptr<ScanAgent> makeAgent() = 0;
  virtual std::unique_ptr<HostRadio> makeHost() = 0;
  virtual std::unique_ptr<GattController> makeController(const QString& deviceId) = 0;
};

// Qt Bluetooth itself.
std::shared_ptr<QtRadio> makeQtRadio();

}  // namespace platform
