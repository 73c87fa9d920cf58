/*
 * Checks what the device model does with each scan result: whether it enters the scan list, what a
 * later result for the same identifier changes, and when it also updates a record in the
 * connection list. Results go in through the fake BLE service, and the effects are read from the
 * model's lists, the records, the captured console and the fixture's count of change signals. That
 * count runs on from the set-up, so the tests set it to zero just before the step they measure.
 */
#include <optional>

#include "ModelFixture.h"

namespace {

using ScanIntakeTest = ModelFixture;

TEST_F(ScanIntakeTest, NameFilterAppliesCaseSensitivelyToNewDevicesOnly) {
  struct Case {
    const char* name;
    bool listed;
  };
  // A name passes when it contains "Kavrel" with exactly this case anywhere in it, so "xKavrelx"
  // is listed while "kavrel" and "Kavre l" are not.
  const Case cases[] = {
      {"Kavrel", true}, {"Kavrel A1", true}, {"My Kavrel 7", true}, {"xKavrelx", true},
      {"", false},      {"kavrel", false},   {"KAVREL A1", false},  {"Kavre l", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QString::number(n++);
    changes = 0;
    ble->advertise(QString::fromUtf8(c.name), id);
    const bool listed = std::any_of(model.scanDevices().begin(), model.scanDevices().end(),
                                    [&](const ZelBleDevicePtr& d) { return d->deviceId == id; });
    EXPECT_EQ(listed, c.listed) << c.name;
    EXPECT_EQ(changes, c.listed ? 1 : 0) << c.name;
  }
}

TEST_F(ScanIntakeTest, LaterResultReplacesTheRecordInPlaceWithTheNameRule) {
  struct Case {
    const char* laterName;
    const char* kept;
  };
  // An empty name or exactly "N/A" keeps the earlier name, and "n/a" counts as a real name.
  // "Printer" is taken too, since the name filter is not applied again to a listed device.
  const Case cases[] = {
      {"", "Kavrel A"}, {"N/A", "Kavrel A"}, {"n/a", "n/a"}, {"Printer", "Printer"}, {"Kavrel B", "Kavrel B"},
  };
  ble->advertise("Kavrel first", "first", -50);
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("A%1").arg(n++);
    ble->advertise("Kavrel A", id, -50);
    ble->advertise("Kavrel last", "last" + id, -50);
    // Each round appends the device under test and then a neighbour, so the device is second from
    // the end: 3 records after the first round give slot 1, 5 after the second give slot 3.
    const std::size_t slot = model.scanDevices().size() - 2;
    const auto old = model.scanDevices()[slot];
    changes = 0;

    ble->advertise(QString::fromUtf8(c.laterName), id, -71);

    ASSERT_EQ(model.scanDevices().size(), slot + 2) << c.laterName;
    const auto now = model.scanDevices()[slot];
    EXPECT_NE(now, old) << "a new record takes the slot";
    EXPECT_EQ(now->deviceId, id);
    EXPECT_EQ(now->name, c.kept) << c.laterName;
    EXPECT_EQ(now->rssi, "-71");
    EXPECT_EQ(old->name, "Kavrel A") << "the old record is not changed";
    EXPECT_EQ(model.scanDevices()[slot + 1]->deviceId, "last" + id);
    EXPECT_EQ(changes, 1) << "not in the connection list: one signal";
  }
  EXPECT_EQ(model.scanDevices()[0]->deviceId, "first");
}

TEST_F(ScanIntakeTest, PresenceUpdateFollowsTheStateOfTheConnectionRecord) {
  struct Row {
    bool connected, connectRequest, disconnectRequest;
    bool updated;
  };
  // A row is updated when a disconnect was requested, or when the record is neither connected nor
  // waiting to connect.
  const Row table[] = {
      {false, false, false, true}, {false, false, true, true}, {false, true, false, false}, {false, true, true, true},
      {true, false, false, false}, {true, false, true, true},  {true, true, false, false},  {true, true, true, true},
  };
  int n = 0;
  for (const Row& row : table) {
    const QString id = QStringLiteral("dev%1").arg(n++);
    const auto record = added("Kavrel " + id, id);
    record->isConnected = row.connected;
    record->isConnectRequest = row.connectRequest;
    record->isDisconnectRequest = row.disconnectRequest;
    record->isPowerOn = false;
    // Moves the clock off the time of adding, so that a receive time equal to now can only come
    // from the result below.
    advanceMs(100);
    changes = 0;
    // Keeps the value seen at the first signal only; a later signal must not overwrite it.
    std::optional<bool> disconnectRequestAtSignal;
    auto probe = model.addListener([&] {
      if (!disconnectRequestAtSignal) disconnectRequestAtSignal = record->isDisconnectRequest;
    });

    ble->advertise("Other name", id, -80);

    const std::string label = id.toStdString();
    if (row.updated) {
      EXPECT_EQ(record->bleReceiveTime, clock.now()) << label;
      EXPECT_FALSE(record->isConnected) << label;
      EXPECT_TRUE(record->isPowerOn) << label;
      EXPECT_FALSE(record->isDisconnectRequest) << label;
      EXPECT_EQ(record->isConnectRequest, row.connectRequest) << label << ": never touched";
      EXPECT_EQ(changes, 2) << label;
      EXPECT_EQ(disconnectRequestAtSignal, row.disconnectRequest) << label << ": cleared after the signal";
    } else {
      EXPECT_FALSE(record->bleReceiveTime.has_value()) << label;
      EXPECT_EQ(record->isConnected, row.connected) << label;
      EXPECT_FALSE(record->isPowerOn) << label;
      // The scan list still takes the result, which gives the one signal; an updated connection
      // record adds the second.
      EXPECT_EQ(changes, 1) << label;
    }
    EXPECT_EQ(record->name, "Kavrel " + id) << label << ": the connection record keeps its name";
    // The result carried -80, but that went to the new scan record; the connection list still
    // holds the older object.
    EXPECT_EQ(record->rssi, "-60") << label;
  }
}

TEST_F(ScanIntakeTest, BadResultsPrintOneLineEachAndTheNextIsHandled) {
  // In order: text, a list, a map without a name, and a map whose deviceId is a number instead of
  // text.
  const QVariant bad[] = {
      QVariant(QStringLiteral("not a map")),
      QVariant(QVariantList{1, 2}),
      QVariant(QVariantMap{{"deviceId", "A"}, {"rssi", -50}}),
      QVariant(QVariantMap{{"name", "Kavrel"}, {"deviceId", 12345}}),
  };
  std::size_t listed = 0;
  for (const QVariant& result : bad) {
    console.clear();
    ble->scanResult(result);
    EXPECT_EQ(console.lines().size(), 1) << console.lines().join('|').toStdString();
    EXPECT_EQ(model.scanDevices().size(), listed);
    ble->advertise("Kavrel ok", QStringLiteral("ok%1").arg(listed));
    EXPECT_EQ(model.scanDevices().size(), ++listed);
    // Still one line after the good result, so handling it printed nothing.
    EXPECT_EQ(console.lines().size(), 1);
  }
}

TEST_F(ScanIntakeTest, ErrorOnTheFeedIsPrintedAndTheSubscriptionStays) {
  ble->scanError("scan feed broke");
  ble->advertise("Kavrel A", "A");
  EXPECT_EQ(console.lines(), QStringList({"scan feed broke"}));
  EXPECT_EQ(model.scanDevices().size(), 1u);
}

}  // namespace
