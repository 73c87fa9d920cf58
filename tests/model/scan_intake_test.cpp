/*
 * Feeds scan results to the model and checks what reaches the two lists. A new device is listed
 * only if its name contains the mark; a later result for a listed identifier replaces the scan
 * record whatever its name. The same result may also refresh the presence of the connection
 * record, depending on that record's flags. Malformed results and feed errors print a line and
 * leave the subscription working. The last test compares a model fed with every result to one fed
 * through KavrelSightings.
 */
#include <optional>

#include "ModelFixture.h"
#include "platform/ble/KavrelSightings.h"

namespace {

using ScanIntakeTest = ModelFixture;

TEST_F(ScanIntakeTest, NameFilterAppliesCaseSensitivelyToNewDevicesOnly) {
  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {
      {"Kavrel", true}, {"Kavrel A1", true}, {"My Kavrel 7", true}, {"xKavrelx", true},
      {"", false},      {"kavrel", false},   {"KAVREL A1", false},  {"Kavre l", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh identifier for each row keeps every device new; a repeated one would be taken as an
    // update, to which the filter does not apply.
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
  const Case cases[] = {
      {"", "Kavrel A"}, {"N/A", "Kavrel A"}, {"n/a", "n/a"}, {"Printer", "Printer"}, {"Kavrel B", "Kavrel B"},
  };
  ble->advertise("Kavrel first", "first", -50);
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("A%1").arg(n++);
    ble->advertise("Kavrel A", id, -50);
    ble->advertise("Kavrel last", "last" + id, -50);
    // The device sits just before the neighbour added after it. In the first round the list is
    // first, A0, lastA0, so the size of 3 gives slot 1.
    const std::size_t slot = model.scanDevices().size() - 2;
    const auto old = model.scanDevices()[slot];
    changes = 0;

    ble->advertise(QString::fromUtf8(c.laterName), id, -71);

    ASSERT_EQ(model.scanDevices().size(), slot + 2) << c.laterName;
    const auto now = model.scanDevices()[slot];
    // The old record must stay as it was, because the connection list may still hold it.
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
    advanceMs(100);
    changes = 0;
    std::optional<bool> disconnectRequestAtSignal;
    auto probe = model.addListener([&] {
      // Keeps the value seen at the first signal; an updated row raises two, and the later one
      // must not overwrite it.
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
      // One signal for the presence update and one for the scan list. A row without an update
      // raises just the latter.
      EXPECT_EQ(changes, 2) << label;
      // A listener that reads the flag during the first signal still finds the old value, and the
      // flag is cleared by the time the call returns.
      EXPECT_EQ(disconnectRequestAtSignal, row.disconnectRequest) << label << ": cleared after the signal";
    } else {
      EXPECT_FALSE(record->bleReceiveTime.has_value()) << label;
      EXPECT_EQ(record->isConnected, row.connected) << label;
      EXPECT_FALSE(record->isPowerOn) << label;
      EXPECT_EQ(changes, 1) << label;
    }
    EXPECT_EQ(record->name, "Kavrel " + id) << label << ": the connection record keeps its name";
    EXPECT_EQ(record->rssi, "-60") << label;
  }
}

TEST_F(ScanIntakeTest, BadResultsPrintOneLineEachAndTheNextIsHandled) {
  // Two values that are not maps, a map without a name, and a map whose deviceId is a number
  // instead of a string.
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
    // Still the one line of the bad result: the good one that followed was listed without
    // printing.
    EXPECT_EQ(console.lines().size(), 1);
  }
}

TEST_F(ScanIntakeTest, ErrorOnTheFeedIsPrintedAndTheSubscriptionStays) {
  ble->scanError("scan feed broke");
  ble->advertise("Kavrel A", "A");
  EXPECT_EQ(console.lines(), QStringList({"scan feed broke"}));
  EXPECT_EQ(model.scanDevices().size(), 1u);
}

// The radio's early drop of results that cannot matter must leave the model
// with exactly what it would have taken from every result.
TEST_F(ScanIntakeTest, EarlyDropOfTheRadioLeavesTheModelAsEveryResultWould) {
  struct Result {
    const char* id;
    const char* name;
    int rssi;
  };
  struct Case {
    const char* what;
    std::vector<Result> results;
  };
  const Case cases[] = {
      {"never a Kavrel", {{"a", "Phone", -40}, {"a", "", -41}, {"a", "N/A", -42}}},
      {"first heard without a name", {{"b", "", -50}, {"b", "Kavrel B", -51}, {"b", "", -52}}},
      {"loses the mark", {{"c", "Kavrel C", -60}, {"c", "Printer", -61}, {"c", "N/A", -62}, {"c", "", -63}}},
      {"gains and loses it", {{"d", "Phone", -70}, {"d", "My Kavrel", -71}, {"d", "Phone", -72}}},
      {"mark in another case", {{"e", "kavrel", -80}, {"e", "KAVREL", -81}}},
      {"several devices interleaved",
       {{"f", "Kavrel F", -30},
        {"g", "TV", -31},
        {"f", "", -32},
        {"g", "Kavrel G", -33},
        {"h", "N/A", -34},
        {"g", "TV", -35}}},
  };
  for (const Case& c : cases) {
    // Two separate radios and models, so that the full stream and the thinned one cannot affect
    // each other.
    auto everything = std::make_shared<FakeBleCentral>();
    auto dropped = std::make_shared<FakeBleCentral>();
    DeviceModel all(everything);
    DeviceModel some(dropped);
    int someChanges = 0;
    DeviceModel::ListenerToken counting = some.addListener([&] { ++someChanges; });
    // Remembers identifiers between results, so each case starts with a new one. For "b" the first
    // empty name is dropped, "Kavrel B" passes, and the second empty name passes because the
    // device is known by then.
    platform::KavrelSightings sightings;
    int passed = 0;
    for (const Result& r : c.results) {
      everything->advertise(QString::fromUtf8(r.name), QString::fromUtf8(r.id), r.rssi);
      if (sightings.admits(QString::fromUtf8(r.id), platform::KavrelSightings::named(QString::fromUtf8(r.name)))) {
        dropped->advertise(QString::fromUtf8(r.name), QString::fromUtf8(r.id), r.rssi);
        ++passed;
      }
    }
    ASSERT_EQ(some.scanDevices().size(), all.scanDevices().size()) << c.what;
    for (std::size_t i = 0; i < all.scanDevices().size(); ++i) {
      EXPECT_EQ(some.scanDevices()[i]->deviceId, all.scanDevices()[i]->deviceId) << c.what;
      EXPECT_EQ(some.scanDevices()[i]->name, all.scanDevices()[i]->name) << c.what;
      EXPECT_EQ(some.scanDevices()[i]->rssi, all.scanDevices()[i]->rssi) << c.what;
    }
    // Only what the model takes passes: each passed result is one change.
    EXPECT_EQ(someChanges, passed) << c.what;
  }
}

}  // namespace
