#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>
#include <vector>

#include "platform/ble/WriteQueue.h"
#include "platform/ble/qtbluetooth/QtRadio.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform {

class RadioBleCentral;

// One device's link: its controller, its service, and its queue of writes.
// Owned by the central; deleted (with its controller) once the link is down,
// and no callback reaches it afterwards.
//
// Setting up runs Qt's steps one after the other: connect, discover the
// services, discover the service's details (values are not read: on Windows
// each read may take 5 s), and enable indications on the data
// characteristic. Only once the device has confirmed that last write is the
// link reported connected, so a device shown connected is one that answers.
class RadioLink final : public QObject {
 public:
  static constexpr std::chrono::milliseconds connectTimeout{20000};
  static constexpr std::chrono::milliseconds closeTimeout{5000};

  RadioLink(RadioBleCentral& central, QtRadio& radio, const QString& deviceId);
  ~RadioLink() override;

  void open();
  void close();
  bool isReady() const { return state_ == State::Ready; }
  bool isOpening() const { return state_ == State::Opening; }
  void enableIndications(const QString& characteristicUuid);
  void write(const QString& characteristicUuid, const QByteArray& value);

 private:
  enum class State { Opening, Ready, Closing, Closed };

  void onServicesDiscovered();
  void onDetailsDiscovered();
  void onIndicationsEnabled();
  void onServiceError(GattService::Error error, int code);
  void fail(const QString& reason);
  void finish();
  // Whether the service has the characteristic; reports the failure if not.
  bool hasCharacteristic(const QString& uuid, const QString& request) const;

  RadioBleCentral& central_;
  const QString deviceId_;
  State state_ = State::Opening;
  std::unique_ptr<GattController> controller_;
  std::unique_ptr<GattService> service_;  // destroyed before its controller
  Deadline deadline_;
  // Of a later request to enable indications (the data characteristic's are
  // enabled while setting up, under the connect deadline).
  Deadline indicationDeadline_;
  WriteQueue writes_;
  WriteQueue::Answer writeAnswer_;  // of the write on its way
  std::vector<Signal<>::Subscription> subscriptions_;
  Signal<GattService::Error, int>::Subscription serviceFailures_;
  Signal<QString, QByteArray>::Subscription values_;
  // Last, so that it ends first: a wait that ends later does nothing.
  Lifetime lifetime_;
};

}  // namespace platform
