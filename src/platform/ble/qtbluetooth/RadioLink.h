#pragma once

#include <QByteArray>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QObject>

#include <memory>

#include "platform/ble/WriteQueue.h"
#include "platform/time/Deadline.h"

namespace platform {

class RadioBleCentral;

// One device's link: its controller, its service, and its queue of writes.
// Owned by the central; deleted (with its controller) once the link is down,
// and no callback reaches it afterwards.
class RadioLink final : public QObject {
 public:
  static constexpr std::chrono::milliseconds connectTimeout{20000};
  static constexpr std::chrono::milliseconds closeTimeout{5000};

  RadioLink(RadioBleCentral& central, const QString& deviceId);

  void open();
  void close();
  bool isReady() const { return state_ == State::Ready; }
  bool isOpening() const { return state_ == State::Opening; }
  void enableIndications(const QString& characteristicUuid);
  void write(const QString& characteristicUuid, const QByteArray& value);

 private:
  enum class State { Opening, Ready, Closing, Closed };

  void onServicesDiscovered();
  void onServiceError(QLowEnergyService::ServiceError error);
  void fail(const QString& reason);
  void finish();
  // The characteristic, or an invalid one with the failure reported.
  QLowEnergyCharacteristic characteristic(const QString& uuid, const QString& request) const;

  RadioBleCentral& central_;
  const QString deviceId_;
  State state_ = State::Opening;
  QLowEnergyController* controller_ = nullptr;
  QLowEnergyService* service_ = nullptr;
  Deadline deadline_;
  WriteQueue writes_;
  WriteQueue::Answer writeAnswer_;  // of the write on its way
};

}  // namespace platform
