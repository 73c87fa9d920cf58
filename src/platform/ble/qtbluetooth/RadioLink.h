#pragma once

#include <QByteArray>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QObject>
#include <QTimer>

#include <deque>

namespace platform {

class RadioBleCentral;

// One device's link: its controller, its service, and its queue of writes.
// Owned by the central; deleted (with its controller) once the link is down,
// and no callback reaches it afterwards.
class RadioLink final : public QObject {
 public:
  static constexpr int connectTimeoutMs = 20000;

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
  void fail(const QString& reason);
  void finish();
  void writeNext();
  QLowEnergyCharacteristic characteristic(const QString& uuid) const;

  RadioBleCentral& central_;
  const QString deviceId_;
  State state_ = State::Opening;
  QLowEnergyController* controller_ = nullptr;
  QLowEnergyService* service_ = nullptr;
  QTimer deadline_;
  struct Write {
    QString characteristicUuid;
    QByteArray value;
  };
  std::deque<Write> writes_;
  bool writing_ = false;
};

}  // namespace platform
