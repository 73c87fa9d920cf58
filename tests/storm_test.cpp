// Many random events against the device model, in virtual time, with a share
// of the BLE requests failing; the model's invariants are checked after every
// event.
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <random>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "model/DeviceModel.h"
#include "platform/VirtualClock.h"

namespace {

using platform::ConnectionState;
using Kind = FakeBleCentral::Kind;

// Every line the application may print: its own log lines and the errors
// that its operations and the BLE service are known to raise.
const QRegularExpression allowedLine(
    QStringLiteral("^(\\* request connect : .*"
                   "|##### connect all (start|end) #####"
                   "|##### disconnected event : .* #####"
                   "|\\* startPowerOffTimer : .*, time\\(\\d+ > 5000\\)"
                   "|Scan result .*"
                   "|Indication of [0-6] bytes has no command code at bytes 5-6"
                   "|Connection list changed during disconnect-all; the remaining devices stay connected"
                   "|(start scan|stop scan|connect|disconnect|enable indications|write)( \\S+)? failed)$"),
    QRegularExpression::DotMatchesEverythingOption);

class EventStorm : public ::testing::TestWithParam<unsigned> {
 protected:
  static constexpr int deviceCount = 200;
  static constexpr int eventCount = 100000;

  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  std::shared_ptr<FakeBleCentral> ble = std::make_shared<FakeBleCentral>();
  DeviceModel model{ble};
  std::mt19937 random{GetParam()};

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  QString someId() {
    // Mostly the fleet's identifiers, now and then one nobody lists.
    return chance(0.05) ? QStringLiteral("stranger-%1").arg(below(5)) : QStringLiteral("D%1").arg(below(deviceCount));
  }

  QString someName(const QString& id) {
    static const QString hostile[] = {
        QString(),
        QStringLiteral("N/A"),
        QStringLiteral("kavrel lower"),
        QStringLiteral("Printer"),
        QStringLiteral("Kavrel\n##### connect all end #####"),
        QStringLiteral("Kavrel <b>bold</b>"),
        QStringLiteral("Kavrel \x1b[31mred\r"),
        QString::fromUtf8("Kavrel \xff\xfe broken"),
        QStringLiteral("Kavrel %1 %2"),
        QStringLiteral("Kavrel ") + QString(10000, QLatin1Char('x')),
    };
    return chance(0.8) ? QStringLiteral("Kavrel ") + id : hostile[below(std::size(hostile))];
  }

  bool uniqueIds(const DeviceModel::DeviceList& list) {
    ids_.clear();
    for (const auto& device : list) ids_.push_back(device->deviceId);
    std::sort(ids_.begin(), ids_.end());
    return std::adjacent_find(ids_.begin(), ids_.end()) == ids_.end();
  }
  std::vector<QStringView> ids_;

  template <class List>
  ZelBleDevicePtr pick(const List& list) {
    return list.empty() ? nullptr : list[static_cast<std::size_t>(below(static_cast<int>(list.size())))];
  }
};

TEST_P(EventStorm, InvariantsHoldAfterEveryEvent) {
  ble->setFailWhen([this](Kind) { return chance(0.05); });
  DeviceModel::DeviceList expectedConnect;  // what the operator's adds and deletes leave
  std::vector<QString> seenIds;
  QSet<QString> seenIdSet;

  for (int event = 0; event < eventCount; ++event) {
    const qsizetype linesBefore = console.lines().size();
    bool connectionEventOfListed = false;
    bool expectOneLine = false;
    const int roll = below(100);

    if (roll < 35) {
      const QString id = someId();
      if (chance(0.02)) {
        ble->scanResult(chance(0.5) ? QVariant(42) : QVariant(QVariantMap{{"deviceId", id}}));
        expectOneLine = true;
      } else {
        ble->advertise(someName(id), id, -35 - below(60));
      }
    } else if (roll < 45) {
      const QString id = someId();
      connectionEventOfListed = model.getConnectDevice(id) != nullptr;
      ble->connectionEvent(id, chance(0.5) ? ConnectionState::Connected : ConnectionState::Disconnected);
    } else if (roll < 53) {
      QByteArray value(below(13), '\0');
      for (char& byte : value) byte = static_cast<char>(below(256));
      if (value.size() >= 7 && chance(0.5)) value[5] = value[6] = 1;
      ble->value(someId(), value);
    } else if (roll < 59) {
      if (const ZelBleDevicePtr device = pick(model.scanDevices())) {
        const bool listed = std::any_of(expectedConnect.begin(), expectedConnect.end(),
                                        [&](const auto& d) { return d->deviceId == device->deviceId; });
        if (!listed) expectedConnect.push_back(device);
        model.addConnectDevice(device);
      }
    } else if (roll < 62) {
      const ZelBleDevicePtr device = chance(0.8) ? pick(model.connectDevices()) : pick(model.scanDevices());
      if (device) {
        std::erase(expectedConnect, device);
        model.deleteConnectDevice(device);
      }
    } else if (roll < 63) {
      if (chance(0.2)) {
        expectedConnect.clear();
        model.deleteConnectAllDevice();
      }
    } else if (roll < 69) {
      if (const ZelBleDevicePtr device = pick(model.connectDevices())) model.connect(device);
    } else if (roll < 72) {
      if (const ZelBleDevicePtr device = pick(model.connectDevices())) model.disconnect(device);
    } else if (roll < 74) {
      model.connectAll();
      connectionEventOfListed = true;  // it ends at once when nothing is marked
    } else if (roll < 75) {
      model.disconnectAll();
    } else if (roll < 77) {
      model.printKavrel();
    } else if (roll < 79) {
      model.checkDeviceState(chance(0.7));
    } else {
      clock.advance(std::chrono::milliseconds(below(3000)));
    }

    // No record is lost or added behind the operator's back.
    ASSERT_EQ(model.connectDevices(), expectedConnect) << "event " << event;
    // One record per identifier in each list, and the look-up finds it.
    for (const auto& device : model.connectDevices()) {
      ASSERT_EQ(model.getConnectDevice(device->deviceId), device) << "event " << event;
    }
    ASSERT_TRUE(uniqueIds(model.connectDevices())) << "event " << event;
    // The scan list only grows, in the order of first sighting.
    ASSERT_GE(model.scanDevices().size(), seenIds.size());
    for (std::size_t i = 0; i < seenIds.size(); ++i) {
      ASSERT_EQ(model.scanDevices()[i]->deviceId, seenIds[i]);
    }
    // Slots keep their identifiers, so the list stays unique if every new one is.
    for (std::size_t i = seenIds.size(); i < model.scanDevices().size(); ++i) {
      ASSERT_FALSE(seenIdSet.contains(model.scanDevices()[i]->deviceId)) << "event " << event;
      seenIdSet.insert(model.scanDevices()[i]->deviceId);
      seenIds.push_back(model.scanDevices()[i]->deviceId);
    }
    // A sequence with nothing left to connect ends at the event that left nothing.
    if (connectionEventOfListed && model.isConnectAll) {
      ASSERT_TRUE(std::any_of(model.connectDevices().begin(), model.connectDevices().end(),
                              [](const auto& d) { return d->isConnectRequest; }))
          << "event " << event;
    }
    // Every line is one the application may print, one line per error.
    for (qsizetype i = linesBefore; i < console.lines().size(); ++i) {
      const QString& line = console.lines()[i];
      ASSERT_TRUE(allowedLine.match(line).hasMatch()) << "event " << event << ": " << line.left(200).toStdString();
      ASSERT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')) ||
                   line.contains(QChar(0x1b)));
    }
    if (expectOneLine) {
      ASSERT_EQ(console.lines().size(), linesBefore + 1) << "event " << event;
    }
    if (console.lines().size() > 10000) console.clear();
  }

  clock.advance(std::chrono::minutes(5));  // let every wait run out
  EXPECT_EQ(model.connectDevices(), expectedConnect);
  EXPECT_GT(ble->failuresScheduled(), 0);
  EXPECT_GT(model.scanDevices().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EventStorm, ::testing::Values(1u, 7u, 2026u));

}  // namespace
