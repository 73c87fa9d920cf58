#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "framework/sdk/ZelBleDevice.h"
#include "framework/sdk/ZelBlueBLE.h"
#include "model/DeviceModelUtil.h"
#include "model/DeviceSlotIndex.h"
#include "platform/ble/BleCentral.h"
#include "platform/errors/FireAndForget.h"
#include "platform/events/Lifetime.h"
#include "platform/events/Signal.h"

// The one device model of the application: the scan list, the connection
// list, connection and presence bookkeeping, connect-all, the automatic state
// check and the test print. Everything runs on the event loop, so nothing
// here is locked.
//
// The operations are spread over five source files by concern:
// DeviceModel.cpp (construction, lists, the operations the screens call),
// DeviceModelScan.cpp, DeviceModelConnect.cpp, DeviceModelState.cpp and
// DeviceModelUtil.cpp.
class DeviceModel {
 public:
  using DeviceList = std::vector<ZelBleDevicePtr>;
  using Listener = std::function<void()>;

  // Ends the listening when destroyed; safe to outlive the model.
  using ListenerToken = platform::Signal<>::Subscription;

  static inline const QString nameFilter = QStringLiteral("Kavrel");
  static constexpr int connectDelayMs = 3000;
  static constexpr int disconnectAllDelayMs = 1000;
  static constexpr int powerOffPeriodMs = 1000;
  static constexpr long long powerOffLimitMs = 5000;

  explicit DeviceModel(std::shared_ptr<platform::BleCentral> central);
  ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  bool isAutoStateCheck = false;
  bool isConnectAll = false;
  // The lists carry indexes beside them, so only the model's operations
  // change them.
  const DeviceList& scanDevices() const { return scanDevices_; }
  const DeviceList& connectDevices() const { return connectDevices_; }
  QString upDown = QStringLiteral("up");
  ZelBlueBLE blueBLE;

  // The change signal: listeners are called at once, inside the operation.
  [[nodiscard]] ListenerToken addListener(Listener listener);

  // Lists.
  void addConnectDevice(const ZelBleDevicePtr& device);
  void deleteConnectDevice(const ZelBleDevicePtr& device);
  void deleteConnectAllDevice();
  ZelBleDevicePtr getConnectDevice(const QString& deviceId) const;

  // Scan intake.
  void scanStreamListen();
  void setScanDevice(ZelBleDevicePtr device);
  void updateScanDevice(ZelBleDevicePtr device, qsizetype index);

  // One device. `connect` waits first, then asks; nobody awaits it.
  platform::FireAndForget connect(ZelBleDevicePtr device);
  void disconnect(const ZelBleDevicePtr& device);
  void setConnectionHandler();
  void setConnectionHandlerConnected(const ZelBleDevicePtr& device);
  void setConnectionHandlerDisConnected(const ZelBleDevicePtr& device);
  void setDeviceNotifyHandler(const QString& deviceId);

  // The whole connection list.
  void connectAll();
  void connectAllNext();
  void setConnectAllRequest();
  ZelBleDevicePtr getConnectAllNext() const;
  platform::FireAndForget disconnectAll();

  // Automatic state check. The power-off timer is one for the application.
  void checkDeviceState(bool value);
  void startDevicesState();
  void stopDevicesState();
  void startPowerOffTimer();
  static void pausePowerOffTimer();
  static bool isPowerOffTimerDevice(const ZelBleDevice& device);
  static long long getBleReceiveTimeNowDiff(const ZelBleDevice& device);

  // Test print.
  void printKavrel();

  // Status of a device.
  static DeviceState getState(const ZelBleDevice& device);

 private:
  void notifyListeners();
  void powerOffTick();
  // Cancels the application's power-off timer if it ticks for this model.
  void releasePowerOffTimer();

  DeviceList scanDevices_;
  DeviceList connectDevices_;
  // deviceId -> position in scanDevices_, so that intake cost does not grow
  // with the number of devices seen.
  DeviceSlotIndex scanIndex_;
  // deviceId -> record of connectDevices_ (at most one per identifier).
  QHash<QString, ZelBleDevicePtr> connectIndex_;

  platform::Signal<> changed_;
  platform::ScanFeed::Subscription scanSubscription_;
  // The waiting operations look at it after each wait: the model may have
  // gone meanwhile (the window closed during a connect's 3 s).
  platform::Lifetime lifetime_;
};
