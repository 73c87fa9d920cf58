#pragma once

#include <QString>

#include <functional>
#include <set>
#include <vector>

#include "platform/ble/BleCentral.h"
#include "platform/time/Clock.h"

// A scriptable BLE central service for tests: it records every request with
// the time it was made, delivers whatever the test tells it to, and makes
// chosen kinds of request fail (reported later, as a real service would).
class FakeBleCentral final : public platform::BleCentralBase {
 public:
  using Kind = platform::BleRequest;

  struct Request {
    Kind kind{};
    QString deviceId{};
    QString serviceUuid{};
    QString characteristicUuid{};
    QByteArray value{};
    platform::TimePoint at{};
  };

  void startScan() override { record({Kind::StartScan}); }
  void stopScan() override { record({Kind::StopScan}); }
  void connect(const QString& deviceId) override { record({Kind::Connect, deviceId}); }
  void disconnect(const QString& deviceId) override { record({Kind::Disconnect, deviceId}); }
  void enableIndications(const QString& deviceId, const QString& serviceUuid,
                         const QString& characteristicUuid) override {
    record({Kind::EnableIndications, deviceId, serviceUuid, characteristicUuid});
  }
  void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                         const QByteArray& value) override {
    record({Kind::Write, deviceId, serviceUuid, characteristicUuid, value});
  }

  // What the radio would deliver.
  void scanResult(const QVariant& result) { deliverScanResult(result); }
  void advertise(const QString& name, const QString& deviceId, int rssi = -60);
  void scanError(const QString& text);
  void connectionEvent(const QString& deviceId, platform::ConnectionState state) { deliverConnection(deviceId, state); }
  void value(const QString& deviceId, const QByteArray& bytes, const QString& characteristicId = {}) {
    deliverValue(deviceId, characteristicId, bytes);
  }

  void setFailing(Kind kind, bool failing);
  // Decides request by request which ones fail (a share of them, say).
  void setFailWhen(std::function<bool(Kind)> decide) { failWhen_ = std::move(decide); }
  int failuresScheduled() const { return failures_; }

  const std::vector<Request>& requests() const { return requests_; }
  std::vector<Request> requestsOf(Kind kind) const;
  void clearRequests() { requests_.clear(); }

 private:
  void record(Request request);

  std::vector<Request> requests_;
  std::set<Kind> failing_;
  std::function<bool(Kind)> failWhen_;
  int failures_ = 0;
};
