#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ble/BleCentral.h"

// A BLE central service in front of another, for a model driven over a real
// radio: every request goes on to the radio, and what the model itself does
// not keep is kept here: each value the radio delivers (the model ignores the
// devices' answers to frames), and when each connect was asked for.
class RadioTap : public platform::BleCentral {
 public:
  struct Seen {
    std::vector<std::tuple<QString, QString, QByteArray>> values;
    std::vector<qint64> valueMs;               // when each value came, since the tap was made
    std::map<QString, qint64> connectAskedMs;  // the latest, since the tap was made
    QElapsedTimer clock;
  };

  explicit RadioTap(std::shared_ptr<platform::BleCentral> radio) : radio_(std::move(radio)) { seen->clock.start(); }

  void startScan() override { radio_->startScan(); }
  void stopScan() override { radio_->stopScan(); }
  platform::ScanFeed& scanResults() override { return radio_->scanResults(); }
  void connect(const QString& id) override {
    seen->connectAskedMs[id] = seen->clock.elapsed();
    radio_->connect(id);
  }
  void disconnect(const QString& id) override { radio_->disconnect(id); }
  void setConnectionHandler(ConnectionHandler handler) override { radio_->setConnectionHandler(std::move(handler)); }
  void enableIndications(const QString& id, const QString& service, const QString& characteristic) override {
    radio_->enableIndications(id, service, characteristic);
  }
  // The radio may outlive the tap: its handler shares what it fills.
  void setValueHandler(ValueHandler handler) override {
    radio_->setValueHandler(
        [seen = seen, handler = std::move(handler)](const QString& id, const QString& c, const QByteArray& value) {
          seen->values.emplace_back(id, c, value);
          seen->valueMs.push_back(seen->clock.elapsed());
          if (handler) handler(id, c, value);
        });
  }
  void writeWithResponse(const QString& id, const QString& service, const QString& characteristic,
                         const QByteArray& value) override {
    radio_->writeWithResponse(id, service, characteristic, value);
  }

  const std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  std::shared_ptr<platform::BleCentral> radio_;
};
