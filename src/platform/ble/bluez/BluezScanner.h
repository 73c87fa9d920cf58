#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>

#include <optional>

#include "platform/ble/qtbluetooth/AdvertisementScanner.h"

namespace platform {

// Scans through BlueZ's D-Bus API on a bus connection of its own. BlueZ
// hides RSSI changes under 8 dB during discovery unless a discovery filter
// sets an RSSI threshold, and reports repeated advertisements only with
// DuplicateData, so the filter sets both: every advertisement reaches the
// application, and a device right there is never taken for switched off.
class BluezScanner final : public QObject, public AdvertisementScanner {
  Q_OBJECT

 public:
  BluezScanner();
  ~BluezScanner() override;

  void start() override;
  void stop() override;
  void checkAvailability() override;

 private Q_SLOTS:
  void onInterfacesAdded(const QDBusMessage& message);
  void onPropertiesChanged(const QDBusMessage& message);

 private:
  // A daemon that is stopped never answers; the operator hears of it soon.
  static constexpr int availabilityTimeoutMs = 5000;

  struct Seen {
    QString address;
    QString name;
    std::optional<int> rssi;  // only what was heard during this discovery
  };

  void startOn(const QString& adapterPath);
  void remember(const QString& path, const QVariantMap& properties, bool deliver);
  Seen& seen(const QString& path);
  void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
            std::function<void(const QDBusMessage&)> onReply);

  QDBusConnection bus_;
  QString adapterPath_;
  bool scanning_ = false;
  QHash<QString, Seen> devices_;
};

}  // namespace platform
