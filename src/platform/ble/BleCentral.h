#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>

#include "platform/errors/ErrorHandler.h"
#include "platform/events/Signal.h"

// The platform's Bluetooth LE central service.
//
// Notes for implementers:
// - Requests never block and are never awaited by the application: their
//   outcome arrives later as a connection event (connect, disconnect) or not
//   at all. A request that fails reports its failure once, as one line:
//   from inside the request through `platform::reportLater`, so that the
//   line comes after the request has returned; from a later event (an
//   answer, a deadline) through `platform::reportError` or `reportLater`.
//   Nothing is thrown at the caller.
// - Every advertisement heard while scanning yields one scan result, repeated
//   advertisements included: a QVariant holding a QVariantMap with at least
//   "name" (QString), "deviceId" (QString) and "rssi" (int).
// - Scan results, connection events and values are delivered on the event
//   loop, one at a time, each inside `platform::guarded`. Events that arrive
//   while a handler slot is empty are dropped.
// - Start and stop of scanning each log one confirmation line of the service.
namespace platform {

enum class ConnectionState { Connected, Disconnected };

// The kinds of request, for the services that refuse some on purpose (the
// simulated fleet, test doubles).
enum class BleRequest { StartScan, StopScan, Connect, Disconnect, EnableIndications, Write };
QString requestName(BleRequest request);

// The one feed of scan results. Any number of listeners; each receives the
// results that arrive after it subscribed. Listeners have no error handler:
// an error on the feed goes to the top-level handler.
class ScanFeed : public Signal<QVariant> {
 public:
  void add(const QVariant& result) { notify(result); }
};

class BleCentral {
 public:
  using ConnectionHandler = std::function<void(const QString& deviceId, ConnectionState state)>;
  using ValueHandler =
      std::function<void(const QString& deviceId, const QString& characteristicId, const QByteArray& value)>;

  virtual ~BleCentral() = default;

  virtual void startScan() = 0;
  virtual void stopScan() = 0;
  virtual ScanFeed& scanResults() = 0;
  virtual void connect(const QString& deviceId) = 0;
  virtual void disconnect(const QString& deviceId) = 0;
  // One slot; setting it replaces the earlier handler.
  virtual void setConnectionHandler(ConnectionHandler handler) = 0;
  // Enables indications (acknowledged), never notifications.
  virtual void enableIndications(const QString& deviceId, const QString& serviceUuid,
                                 const QString& characteristicUuid) = 0;
  // One slot for all devices; setting it replaces the earlier handler.
  virtual void setValueHandler(ValueHandler handler) = 0;
  virtual void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                                 const QByteArray& value) = 0;
};

// The feed and the two handler slots, shared by every implementation.
class BleCentralBase : public BleCentral {
 public:
  ScanFeed& scanResults() final { return feed_; }
  void setConnectionHandler(ConnectionHandler handler) final { connectionHandler_ = std::move(handler); }
  void setValueHandler(ValueHandler handler) final { valueHandler_ = std::move(handler); }

 protected:
  void deliverScanResult(const QVariant& result) { feed_.add(result); }
  void deliverConnection(const QString& deviceId, ConnectionState state);
  void deliverValue(const QString& deviceId, const QString& characteristicId, const QByteArray& value);

 private:
  ScanFeed feed_;
  ConnectionHandler connectionHandler_;
  ValueHandler valueHandler_;
};

}  // namespace platform
