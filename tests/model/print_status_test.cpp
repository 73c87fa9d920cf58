/*
 * Covers the test print and the status shown for a device. Each call of printKavrel() writes one
 * frame to the connected devices in list order and then switches `upDown`, so the next call sends
 * the other frame. The status comes from getState(), which derives a word and a colour from four
 * flags of the record; the flags are checked in a fixed order, and the first match decides.
 */
#include <map>
#include <memory>
#include <set>

#include "ModelFixture.h"
#include "framework/core/ZelDataUtil.h"

namespace {

using PrintTest = ModelFixture;

TEST_F(PrintTest, AlternatesFramesAndWritesOnlyConnectedDevicesInListOrder) {
  const auto first = connected("Kavrel 1", "1");
  const auto idle = added("Kavrel 2", "2");
  const auto third = connected("Kavrel 3", "3");
  changes = 0;
  ble->clearRequests();

  model.printKavrel();
  model.printKavrel();
  model.printKavrel();

  // The two frames differ in positions 9 and 10 alone, counted from 0: FF FF for up and 00 00 for
  // down.
  const QByteArray up = ZelDataUtil::hexToBytes("AA 55 00 08 01 02 00 00 00 FF FF A6");
  const QByteArray down = ZelDataUtil::hexToBytes("AA 55 00 08 01 02 00 00 00 00 00 A6");
  const auto writes = ble->requestsOf(Kind::Write);
  // Three presses times two connected devices; the idle one gets nothing.
  ASSERT_EQ(writes.size(), 6u);
  const std::pair<const char*, QByteArray> expected[] = {{"1", up},   {"3", up}, {"1", down},
                                                         {"3", down}, {"1", up}, {"3", up}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].deviceId, expected[i].first) << i;
    EXPECT_EQ(writes[i].value, expected[i].second) << i;
    EXPECT_EQ(writes[i].serviceUuid, "49535343-fe7d-4ae5-8fa9-9fafd205e455");
    EXPECT_EQ(writes[i].characteristicUuid, "49535343-1e4d-4bd9-ba61-23c647249616");
  }
  EXPECT_EQ(idle->serviceId, "") << "a device not written keeps empty fields";
  // `upDown` names the frame of the next press. It starts as "up", and three switches take it to
  // "down".
  EXPECT_EQ(model.upDown, "down");
  EXPECT_EQ(changes, 0);
}

TEST_F(PrintTest, PatternSwitchesEvenWhenNothingIsWritten) {
  // No device is listed yet, so this press sends nothing but still uses up the "up" turn.
  model.printKavrel();
  EXPECT_EQ(model.upDown, "down");
  const auto device = connected("Kavrel 1", "1");
  model.printKavrel();
  ASSERT_EQ(ble->requestsOf(Kind::Write).size(), 1u);
  EXPECT_EQ(ble->requestsOf(Kind::Write)[0].value.at(10), '\0') << "the down frame was due";
  device->isConnected = false;
  model.printKavrel();
  EXPECT_EQ(ble->requestsOf(Kind::Write).size(), 1u);
  EXPECT_EQ(device->characteristicId, "49535343-1e4d-4bd9-ba61-23c647249616") << "kept from the earlier press";
}

TEST(DeviceStatus, FirstMatchingRowOfTheTableWins) {
  struct Case {
    bool connected, powerOn, connectRequest, disconnectRequest;
    const char* text;
    QColor colour;
  };
  const QColor green(0x4C, 0xAF, 0x50), orange(0xFF, 0x98, 0x00), red(0xF4, 0x43, 0x36);
  // Connected is looked at first: the second row is switched off and still reads as connected.
  // Without a connection isPowerOn decides, and the rows with request flags show that these change
  // neither word nor colour.
  const Case cases[] = {
      {true, true, false, false, "연결됨", green},     {true, false, false, false, "연결됨", green},
      {false, true, false, false, "미연결됨", orange}, {false, true, true, false, "미연결됨", orange},
      {false, true, false, true, "미연결됨", orange},  {false, false, false, false, "종료됨", red},
      {false, false, true, true, "종료됨", red},
  };
  std::map<QString, QRgb> colourOf;
  for (const Case& c : cases) {
    // Makes a record with the row's flags but free choice of the other fields, so that two records
    // can differ in everything except the flags.
    const auto withFlags = [&c](const char* name, const char* id, const char* rssi) {
      auto device = std::make_unique<ZelBleDevice>(name, id, rssi);
      device->isConnected = c.connected;
      device->isPowerOn = c.powerOn;
      device->isConnectRequest = c.connectRequest;
      device->isDisconnectRequest = c.disconnectRequest;
      return device;
    };
    const DeviceState state = DeviceModel::getState(*withFlags("Kavrel", "id", "-50"));
    EXPECT_EQ(state.stateText, QString::fromUtf8(c.text));
    EXPECT_EQ(state.stateIcon, c.colour) << c.text;
    // Only the four flags decide: not the name, the identifier, the signal
    // strength or when the device was last heard.
    const auto other = withFlags("Other", "other-id", "-90");
    other->bleReceiveTime = platform::TimePoint{} + std::chrono::hours(5);
    EXPECT_EQ(DeviceModel::getState(*other), state) << c.text;
    colourOf[state.stateText] = state.stateIcon.rgb();
  }
  // Each status word has a colour of its own, so that the circles tell the
  // three apart.
  std::set<QRgb> colours;
  for (const auto& [text, colour] : colourOf) colours.insert(colour);
  // The seven rows reduce to three words. Should two words share a colour, the set would hold
  // fewer entries than the map.
  EXPECT_EQ(colourOf.size(), 3u);
  EXPECT_EQ(colours.size(), 3u);
}

}  // namespace
