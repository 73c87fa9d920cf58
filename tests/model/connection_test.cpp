/*
 * Follows single devices through connect, the radio's connection events, received values and
 * disconnect, and checks which record flags each step may change. A connect acts 3 s after the
 * call, while a disconnect acts at once; events and values count just for devices in the
 * connection list. A flag is often set beforehand to the opposite of the expected value, so that
 * the check proves an assignment and not a default. The last suite destroys the model in the
 * middle of a wait and therefore builds its own clock, radio and model.
 */
#include <functional>
#include <memory>
#include <string>

#include "ModelFixture.h"
#include "framework/core/ZelDataUtil.h"

namespace {

using platform::ConnectionState;

class ConnectionTest : public ModelFixture {
 protected:
  // Builds a 12-byte frame in which the two given bytes take positions 5 and 6, counted from 0;
  // the rest of the frame is the same for each command.
  QByteArray indication(const char* commandBytes) {
    return ZelDataUtil::hexToBytes(QStringLiteral("AA 55 00 08 01 %1 00 00 00 00 A5").arg(QLatin1String(commandBytes)));
  }
};

TEST_F(ConnectionTest, ConnectWaitsThreeSecondsBeforeItChangesOrSendsAnything) {
  const auto device = added("Kavrel A", "A");
  changes = 0;
  model.connect(device);
  advanceMs(2999);
  EXPECT_FALSE(device->isConnectRequest);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(ble->requestsOf(Kind::Connect).empty());
  EXPECT_TRUE(console.lines().isEmpty());

  advanceMs(1);
  EXPECT_TRUE(device->isConnectRequest);
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(ble->requestsOf(Kind::Connect).size(), 1u);
  EXPECT_EQ(ble->requestsOf(Kind::Connect)[0].deviceId, "A");
  EXPECT_EQ(console.lines(), QStringList({"* request connect : Kavrel A"}));
}

TEST_F(ConnectionTest, EachPressSendsItsOwnRequestAfterItsOwnWait) {
  const auto device = added("Kavrel A", "A");
  model.connect(device);
  advanceMs(1000);
  // Presses at 0 s and 1 s are due at 3 s and 4 s. The second is sent although the first has
  // already set isConnectRequest, so a pending request does not suppress another.
  model.connect(device);
  advanceMs(3000);
  const auto requests = ble->requestsOf(Kind::Connect);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(msOf(requests[0]), 3000);
  EXPECT_EQ(msOf(requests[1]), 4000);
  EXPECT_EQ(console.lines().size(), 2);
}

TEST_F(ConnectionTest, RecordDeletedDuringTheWaitIsStillUpdatedAndSent) {
  auto device = added("Kavrel A", "A");
  // A weak pointer watches the record without owning it. Once the connection list, the scan list
  // and this test have let go, the waiting connect is the one owner left.
  std::weak_ptr<ZelBleDevice> watch = device;
  model.connect(device);
  model.deleteConnectDevice(device);
  device.reset();
  scanned("Kavrel A", "A");  // the scan list lets go of the record too
  ASSERT_FALSE(watch.expired()) << "the waiting connect holds the record";
  advanceMs(3000);
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 1u);
  ble->connectionEvent("A", ConnectionState::Connected);  // ignored: not listed any more
  EXPECT_TRUE(ble->requestsOf(Kind::EnableIndications).empty());
  EXPECT_TRUE(watch.expired()) << "released once the connect is done";
}

TEST_F(ConnectionTest, ConnectedEventMarksTheDeviceAndEnablesIndications) {
  const auto device = added("Kavrel A", "A");
  // Both flags start opposite to what the event must leave behind.
  device->isConnectRequest = true;
  device->isPowerOn = false;
  changes = 0;
  ble->connectionEvent("A", ConnectionState::Connected);
  EXPECT_TRUE(device->isConnected);
  EXPECT_TRUE(device->isPowerOn);
  EXPECT_FALSE(device->isConnectRequest);
  EXPECT_EQ(changes, 1);
  const auto enables = ble->requestsOf(Kind::EnableIndications);
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_EQ(enables[0].deviceId, "A");
  EXPECT_EQ(enables[0].serviceUuid, "49535343-fe7d-4ae5-8fa9-9fafd205e455");
  EXPECT_EQ(enables[0].characteristicUuid, "49535343-1e4d-4bd9-ba61-23c647249616");
  EXPECT_TRUE(console.lines().isEmpty()) << "no line for a connection";
}

TEST_F(ConnectionTest, DisconnectedEventClearsTheRequestAndStampsPresence) {
  for (const QString& name : {QStringLiteral("Kavrel A"), QString()}) {
    console.clear();
    // Each round needs an identifier of its own, because adding one that is already listed changes
    // nothing.
    const QString id = name.isEmpty() ? "nameless" : "A";
    const auto device = added("Kavrel A", id);
    // The scan does not list a new device without the mark in its name, so the name is emptied
    // after the device has been added.
    device->name = name;
    device->isConnectRequest = true;
    device->isDisconnectRequest = true;
    device->isPowerOn = false;
    advanceMs(10);
    ble->connectionEvent(id, ConnectionState::Disconnected);
    EXPECT_FALSE(device->isConnected);
    EXPECT_TRUE(device->isPowerOn);
    EXPECT_FALSE(device->isConnectRequest);
    EXPECT_TRUE(device->isDisconnectRequest) << "only seeing it advertise clears that";
    EXPECT_EQ(device->bleReceiveTime, clock.now());
    EXPECT_EQ(console.lines(), QStringList({"##### disconnected event : " + name + " #####"}));
  }
}

TEST_F(ConnectionTest, EventsAndValuesForUnlistedDevicesChangeNothing) {
  const auto scanOnly = scanned("Kavrel S", "S");
  changes = 0;
  ble->connectionEvent("S", ConnectionState::Connected);
  ble->connectionEvent("nobody", ConnectionState::Disconnected);
  // For a listed device this value would confirm the connection. S is in the scan list alone,
  // which is not enough.
  ble->value("S", indication("01 01"));
  EXPECT_FALSE(scanOnly->isConnected);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(console.lines().isEmpty());
  EXPECT_TRUE(ble->requests().empty());
}

TEST_F(ConnectionTest, DisconnectSendsAtOnceAndMarksTheRequestWhateverTheState) {
  const auto device = added("Kavrel A", "A");
  changes = 0;
  model.disconnect(device);
  ASSERT_EQ(ble->requestsOf(Kind::Disconnect).size(), 1u);
  // Time 0 shows that there is no wait, unlike connect(). The device was never connected, and the
  // request goes out all the same.
  EXPECT_EQ(msOf(ble->requestsOf(Kind::Disconnect)[0]), 0);
  EXPECT_TRUE(device->isDisconnectRequest);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(ConnectionTest, OnlyTheDeviceInformationIndicationConfirmsTheConnection) {
  const auto a = connected("Kavrel A", "A");
  const auto b = connected("Kavrel B", "B");
  struct Case {
    const char* command;
    bool confirms;
  };
  // "02 01" shares its second byte with the confirming "01 01", so a match on that byte alone must
  // not confirm.
  const Case cases[] = {{"01 01", true}, {"02 01", false}, {"02 02", false}, {"02 00", false}};
  for (const Case& c : cases) {
    for (const auto& device : {a, b}) {
      device->isConnected = false;
      device->isPowerOn = false;
      device->isConnectRequest = true;
      changes = 0;
      // The characteristic name is arbitrary on purpose: the frame's content decides, not where it
      // came from.
      ble->value(device->deviceId, indication(c.command), "any characteristic");
      EXPECT_EQ(device->isConnected, c.confirms) << c.command;
      EXPECT_FALSE(device->isPowerOn) << "left alone";
      EXPECT_TRUE(device->isConnectRequest) << "left alone";
      EXPECT_EQ(changes, c.confirms ? 1 : 0);
    }
  }
}

TEST_F(ConnectionTest, ShortValuePrintsOneLineAndLaterValuesAreHandled) {
  const auto device = connected("Kavrel A", "A");
  device->isConnected = false;
  // Six bytes end at position 5, so the second command byte, at position 6 in a full frame, is
  // absent. The value must be reported without ending the handling of later ones.
  ble->value("A", ZelDataUtil::hexToBytes("AA 55 00 08 01 01"));
  EXPECT_EQ(console.lines().size(), 1);
  EXPECT_FALSE(device->isConnected);
  ble->value("A", indication("01 01"));
  EXPECT_TRUE(device->isConnected);
  EXPECT_EQ(console.lines().size(), 1);
}

TEST_F(ConnectionTest, RefusedRequestsArePrintedAndChangeNoRecord) {
  const auto device = added("Kavrel A", "A");
  for (Kind kind : {Kind::Connect, Kind::Disconnect, Kind::Write}) ble->setFailing(kind, true);
  model.connect(device);
  advanceMs(3000);
  model.disconnect(device);
  // Set by hand because no connected event arrives here, and printKavrel() writes to connected
  // devices only.
  device->isConnected = true;
  model.printKavrel();
  advanceMs(0);
  EXPECT_EQ(console.lines(),
            QStringList({"* request connect : Kavrel A", "connect A failed", "disconnect A failed", "write A failed"}));
  EXPECT_TRUE(device->isConnectRequest) << "nothing times out or is rolled back";
  EXPECT_TRUE(device->isDisconnectRequest);
  // The identifier is stored on the record even though the write itself was refused.
  EXPECT_EQ(device->serviceId, "49535343-fe7d-4ae5-8fa9-9fafd205e455");
}

}  // namespace

namespace {

// The window may close while an operation waits: the model is gone when the
// wait ends, and the operation must end without touching it (under the
// sanitizers a use of the freed model fails the run).
struct GoneCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold just
  // letters, digits and underscores.
  const char* what;
  std::function<void(DeviceModel&, const ZelBleDevicePtr&)> start;
  // The full length of the wait that `start` begins. The test destroys the model at half of it.
  int waitMs;
};

// Does not derive from ModelFixture: the test has to own the model through a pointer that it can
// reset while the clock, the radio and the console capture live on.
class ModelGoneDuringAWait : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ModelGoneDuringAWait, EndsWithoutTouchingIt) {
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  auto ble = std::make_shared<FakeBleCentral>();
  auto model = std::make_unique<DeviceModel>(ble);
  ble->advertise("Kavrel A", "A", -60);
  ASSERT_EQ(model->scanDevices().size(), 1u);
  const ZelBleDevicePtr device = model->scanDevices().front();
  model->addConnectDevice(device);
  // Disconnect-all skips devices that are not connected. Without this event that case would have
  // nothing to send and would pass whatever the model did.
  ble->connectionEvent("A", platform::ConnectionState::Connected);
  // The connected event has already caused an indication request, so the check compares with this
  // count and not with zero.
  const std::size_t requests = ble->requests().size();

  GetParam().start(*model, device);
  // For connect the wait is 3000 ms: the model goes at 1500, and the clock then runs on to 4500,
  // well past the moment when the wait ends.
  clock.advance(std::chrono::milliseconds(GetParam().waitMs / 2));
  model.reset();
  clock.advance(std::chrono::milliseconds(GetParam().waitMs));
  EXPECT_EQ(ble->requests().size(), requests) << "nothing sent for a model that has gone";
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// The waits come from the model's own constants, so the halfway point stays inside the wait if a
// delay is changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelGoneDuringAWait,
    ::testing::Values(GoneCase{"connect", [](DeviceModel& m, const ZelBleDevicePtr& d) { m.connect(d); },
                               DeviceModel::connectDelayMs},
                      GoneCase{"disconnect_all", [](DeviceModel& m, const ZelBleDevicePtr&) { m.disconnectAll(); },
                               DeviceModel::disconnectAllDelayMs}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
