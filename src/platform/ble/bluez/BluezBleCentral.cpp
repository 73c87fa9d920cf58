#include "platform/ble/bluez/BluezBleCentral.h"

#include <QVariantMap>

#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/LinuxKernel.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform {

BluezBleCentral::BluezBleCentral() : BluezBleCentral(Options{}) {}

BluezBleCentral::BluezBleCentral(Options options)
    : options_(std::move(options)),
      timers_(options_.clock ? *options_.clock : clock()),
      bus_(objects_, timers_, options_.serviceTimeout,
           {
               .loaded =
                   [this] {
                     discovery_.reconcile();
                     links_.onLoaded();
                     links_.findWaiting();
                   },
               .gone =
                   [this] {
                     links_.endAll(QStringLiteral("the Bluetooth service has gone"));
                     discovery_.clear();
                     renewal_.clear();
                   },
               .deviceAdded = [this] { links_.findWaiting(); },
           }),
      discovery_(bus_, objects_, timers_, options_, [this] { return links_.seeking(); }),
      links_(bus_, objects_, timers_, options_,
             {
                 .connected =
                     [this](const QString& id) {
                       renewal_.linked(id, true, timers_.clock().now());
                       deliverConnection(id, ConnectionState::Connected);
                     },
                 .disconnected =
                     [this](const QString& id) {
                       renewal_.linked(id, false, timers_.clock().now());
                       deliverConnection(id, ConnectionState::Disconnected);
                     },
                 .soughtChanged = [this] { discovery_.reconcile(); },
                 // With discovery running, the kernel connects only at the
                 // device's next report, which a controller that filters
                 // duplicates gives only once its scan is enabled anew.
                 .connecting =
                     [this](const QString& adapterPath) {
                       renewal_.renewed(adapterPath, timers_.clock().now());
                       discovery_.restartScan(adapterPath, renewal_.lastRenewalBroughtReports(adapterPath));
                       sayVerdicts();
                     },
             }),
      renewal_({.quiet = options_.scanQuiet, .gone = options_.scanGone}) {
  objects_.setRfkillReader(
      [root = options_.sysClassBluetooth](const QString& adapter) { return bluez::rfkillBlocked(root, adapter); });
  objects_.setListener({
      .adapterAdded =
          [this](const QString& path) {
            logLine(QStringLiteral("Bluetooth: adapter %1 added").arg(bluez::nodeName(path)));
            discovery_.reconcile();
            links_.findWaiting();
          },
      .adapterRemoved =
          [this](const QString& path) {
            discovery_.onAdapterRemoved(path);
            renewal_.forgetAdapter(path);
            links_.onAdapterRemoved(path);
            logLine(QStringLiteral("Bluetooth: adapter %1 removed").arg(bluez::nodeName(path)));
          },
      .poweredChanged = [this](const QString& path, bool on) { onPoweredChanged(path, on); },
      .discoveringChanged = [this](const QString& path, bool on) { discovery_.onDiscoveringChanged(path, on); },
      .advertisement = [this](const QString& path,
                              const bluez::BluezObjects::Device& device) { onAdvertisement(path, device); },
      .deviceChanged = [this](const QString& path) { links_.onDeviceChanged(path); },
      .deviceRemoved = [this](const QString& path) { links_.onDeviceRemoved(path); },
      .valueChanged =
          [this](const QString& path, const QByteArray& value) {
            const bluez::BluezObjects::Characteristic* characteristic = objects_.characteristic(path);
            const QString deviceId = links_.indicating(path);
            if (characteristic && !deviceId.isEmpty()) deliverValue(deviceId, characteristic->uuid, value);
          },
  });
}

BluezBleCentral::~BluezBleCentral() {
  renewalTimer_.cancel();
  // Links left up keep the devices from advertising for the next run, and a
  // Connect still unanswered would connect behind the application's back.
  bus_.disconnectAtExit(links_.devicePaths(), options_.exitTimeout);
  objects_.setListener({});
}

void BluezBleCentral::startScan() {
  discovery_.setScanWanted(true);
  if (!renewalTimer_.isActive()) {
    renewalTimer_ = timers_.clock().periodic(options_.renewalCheck, lifetime_.guard([this] { renewScans(); }));
  }
  const QString absent = bus_.absence();
  if (!absent.isEmpty() || (bus_.knowsObjects() && objects_.adapters().empty())) {
    reportLater(QStringLiteral("Bluetooth: scanning not started: %1")
                    .arg(absent.isEmpty() ? QStringLiteral("no Bluetooth adapter") : absent));
  }
}

void BluezBleCentral::stopScan() {
  discovery_.setScanWanted(false);
  renewalTimer_.cancel();
  renewal_.clear();
  timers_.soon([] { logLine(QStringLiteral("Bluetooth: scanning stopped")); });
}

void BluezBleCentral::connect(const QString& deviceId) { links_.connect(deviceId); }

void BluezBleCentral::disconnect(const QString& deviceId) { links_.disconnect(deviceId); }

// A request that fails is reported once it has returned, never thrown at its
// caller: the caller has moved on (a test print goes on to the next device).
void BluezBleCentral::enableIndications(const QString& deviceId, const QString& serviceUuid,
                                        const QString& characteristicUuid) {
  links_.enableIndications(deviceId, serviceUuid, characteristicUuid);
}

void BluezBleCentral::writeWithResponse(const QString& deviceId, const QString& serviceUuid,
                                        const QString& characteristicUuid, const QByteArray& value) {
  links_.write(deviceId, serviceUuid, characteristicUuid, value);
}

// Switched off (rfkill, the desktop's switch), an adapter ends its
// discoveries and links and refuses every call. Switched on again, it
// serves as before.
void BluezBleCentral::onPoweredChanged(const QString& adapterPath, bool on) {
  discovery_.onPoweredChanged(adapterPath);
  const bluez::BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  if (!adapter) return;
  logLine(on ? QStringLiteral("Bluetooth: adapter %1 is switched on").arg(adapter->name) : adapter->offLine());
  if (on) {
    discovery_.reconcile();
    links_.findWaiting();
  } else {
    links_.onPoweredOff(adapterPath);
  }
}

// Runs for every advertisement: the device comes with it, looked up once.
void BluezBleCentral::onAdvertisement(const QString& devicePath, const bluez::BluezObjects::Device& device) {
  links_.onHeard(device.address);
  // Only what is heard during a discovery of ours.
  if (!discovery_.scanHears(device.adapterPath)) return;
  const bool named = KavrelSightings::named(device.name);
  renewal_.heard(device.adapterPath, devicePath, named, timers_.clock().now());
  // An advertisement always comes with a strength (BluezObjects).
  if (!device.rssi || !sightings_.admits(device.address, named)) return;
  deliverScanResult(QVariantMap{{QStringLiteral("name"), device.name},
                                {QStringLiteral("deviceId"), device.address},
                                {QStringLiteral("rssi"), *device.rssi}});  // heard: with a strength
}

void BluezBleCentral::renewScans() {
  for (const QString& adapterPath : renewal_.due(timers_.clock().now()))
    discovery_.restartScan(adapterPath, renewal_.lastRenewalBroughtReports(adapterPath));
  sayVerdicts();
}

// Once when restarts on an adapter stop bringing reports, once when they
// bring them again: whatever the cause, the operator learns why steady
// devices there may read as switched off.
void BluezBleCentral::sayVerdicts() {
  for (const bluez::ScanRenewal::Verdict& verdict : renewal_.takeVerdicts()) {
    const QString name = bluez::nodeName(verdict.adapterPath);
    logLine(verdict.fruitless
                ? QStringLiteral("Bluetooth: scan restarts on %1 bring no reports; the state check may read steady "
                                 "devices there as switched off")
                      .arg(name)
                : QStringLiteral("Bluetooth: scan restarts on %1 bring reports again").arg(name));
  }
}

}  // namespace platform
