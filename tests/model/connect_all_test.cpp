/*
 * Runs the two passes over the connection list against a fake radio, with time moved by hand.
 * Connect-all marks the devices to do, waits 3 s, asks for the first marked one, and lets a
 * connection event from a listed device start the next wait. Disconnect-all needs no events: it
 * waits a second before each request and walks the list by position. The outcome is read from the
 * radio's request log, the record flags, the printed lines and `changes`, which is zeroed after
 * the set-up to count just the signals of the action under test.
 */
#include "ModelFixture.h"

namespace {

using platform::ConnectionState;
using ConnectAllTest = ModelFixture;

TEST_F(ConnectAllTest, ConnectsOneDeviceAfterAnotherOnEachConnectionEvent) {
  const auto a = added("Kavrel A", "A");
  const auto b = added("Kavrel B", "B");
  const auto c = added("Kavrel C", "C");
  changes = 0;

  model.connectAll();
  EXPECT_TRUE(model.isConnectAll);
  EXPECT_TRUE(a->isConnectRequest && b->isConnectRequest && c->isConnectRequest);
  advanceMs(2999);
  EXPECT_EQ(changes, 0) << "no signal during the first wait, though the marks are set";
  advanceMs(1);

  advanceMs(500);
  // The next request is due 3 s after each event: 3.5 s plus 3 s gives 6.5 s for B, and 6.7 s plus
  // 3 s gives 9.7 s for C. C's own event is delivered at the very moment its request has gone out.
  ble->connectionEvent("A", ConnectionState::Connected);  // at 3.5 s
  advanceMs(3000);
  advanceMs(200);
  ble->connectionEvent("B", ConnectionState::Disconnected);  // a failed attempt at 6.7 s
  advanceMs(3000);
  ble->connectionEvent("C", ConnectionState::Connected);  // at 9.7 s

  std::vector<long long> times;
  QStringList ids;
  for (const auto& request : ble->requestsOf(Kind::Connect)) {
    times.push_back(msOf(request));
    ids << request.deviceId;
  }
  EXPECT_EQ(ids, QStringList({"A", "B", "C"}));
  EXPECT_EQ(times, std::vector<long long>({3000, 6500, 9700}));
  EXPECT_EQ(console.lines(), QStringList({"##### connect all start #####", "* request connect : Kavrel A",
                                          "* request connect : Kavrel B", "##### disconnected event : Kavrel B #####",
                                          "* request connect : Kavrel C", "##### connect all end #####"}));
  EXPECT_FALSE(model.isConnectAll);
  EXPECT_FALSE(b->isConnectRequest) << "a failed device is not tried again";
  advanceMs(10000);
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 3u);
}

TEST_F(ConnectAllTest, NothingToDoEndsAtOnceWithOneSignal) {
  const auto linked = connected("Kavrel A", "A");
  const auto off = added("Kavrel B", "B");
  off->isPowerOn = false;
  changes = 0;
  model.connectAll();
  EXPECT_EQ(console.lines(), QStringList({"##### connect all start #####", "##### connect all end #####"}));
  EXPECT_FALSE(model.isConnectAll);
  // Neither device is to do, one being linked and the other switched off, so the single signal
  // belongs to the end of the sequence.
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(off->isConnectRequest) << "a switched-off device is not marked";
  advanceMs(5000);
  EXPECT_TRUE(ble->requestsOf(Kind::Connect).empty());
}

TEST_F(ConnectAllTest, DeviceWithAnOutstandingSingleConnectCountsAsToDo) {
  const auto a = added("Kavrel A", "A");
  const auto b = added("Kavrel B", "B");
  model.connect(b);
  advanceMs(3000);  // b now carries its request
  // With A off, connectAll() does not mark it. B's mark from the single connect is then the one
  // reason to send anything, and B is asked at 3 s and again at 6 s.
  a->isPowerOn = false;
  model.connectAll();
  advanceMs(3000);
  const auto requests = ble->requestsOf(Kind::Connect);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].deviceId, "B");
}

TEST_F(ConnectAllTest, AnyListedEventAdvancesAndUnlistedOnesDoNot) {
  const auto other = connected("Kavrel X", "X");
  const auto a = added("Kavrel A", "A");
  model.connectAll();
  advanceMs(3000);
  ble->connectionEvent("stranger", ConnectionState::Connected);
  advanceMs(5000);
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 1u) << "an unlisted device does not advance the sequence";

  ble->connectionEvent("X", ConnectionState::Disconnected);  // another listed device drops
  advanceMs(3000);
  const auto requests = ble->requestsOf(Kind::Connect);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].deviceId, "A") << "the device still marked is asked again";
  EXPECT_TRUE(model.isConnectAll);
}

TEST_F(ConnectAllTest, ConnectedEventStartsTheNextStepBeforeIndicationsAreEnabled) {
  added("Kavrel A", "A");
  model.connectAll();
  advanceMs(3000);
  std::vector<std::size_t> enabledAtSignal;
  // Each signal notes how many indication requests exist at that moment. Two zeros prove that both
  // signals came before the request was made.
  auto probe = model.addListener([&] { enabledAtSignal.push_back(ble->requestsOf(Kind::EnableIndications).size()); });
  ble->connectionEvent("A", ConnectionState::Connected);
  // The event's own signal, then the end of the sequence, then indications.
  EXPECT_EQ(enabledAtSignal, std::vector<std::size_t>({0, 0}));
  EXPECT_EQ(ble->requestsOf(Kind::EnableIndications).size(), 1u);
  EXPECT_EQ(console.lines().last(), "##### connect all end #####");
}

TEST_F(ConnectAllTest, DeletingEverythingDuringTheSequenceStallsItSafely) {
  added("Kavrel A", "A");
  added("Kavrel B", "B");
  model.connectAll();
  advanceMs(1000);
  // One second into the wait for A. Emptying the list does not call off that request, but A's
  // event then finds no listed device and starts no next step.
  model.deleteConnectAllDevice();
  advanceMs(2000);  // the waiting connect still goes out
  ble->connectionEvent("A", ConnectionState::Connected);
  advanceMs(10000);
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 1u);
  EXPECT_TRUE(model.isConnectAll) << "no listed device answered, so the sequence waits";
}

TEST_F(ConnectAllTest, PressingTwiceLogsTwiceAndConnectsTheFirstMarkedTwice) {
  added("Kavrel A", "A");
  model.connectAll();
  model.connectAll();
  // Each press starts its own wait. With no event in between, A is still marked when the second
  // wait ends, so both requests go to it.
  advanceMs(3000);
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 2u);
  EXPECT_EQ(console.lines().count("##### connect all start #####"), 2);
}

class DisconnectAllTest : public ModelFixture {};

TEST_F(DisconnectAllTest, OneSecondBeforeEachConnectedPresentDeviceAndNoWaitForOthers) {
  const auto a = connected("Kavrel A", "A");
  const auto idle = added("Kavrel I", "I");
  const auto b = connected("Kavrel B", "B");
  const auto ghost = connected("Kavrel G", "G");
  ghost->isPowerOn = false;  // connected but not present: skipped
  const auto c = connected("Kavrel C", "C");
  changes = 0;

  model.disconnectAll();
  advanceMs(5000);

  QStringList ids;
  std::vector<long long> times;
  for (const auto& request : ble->requestsOf(Kind::Disconnect)) {
    ids << request.deviceId;
    times.push_back(msOf(request));
  }
  EXPECT_EQ(ids, QStringList({"A", "B", "C"}));
  EXPECT_EQ(times, std::vector<long long>({1000, 2000, 3000}));
  EXPECT_EQ(changes, 3) << "one per disconnect, none of its own";
  EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(DisconnectAllTest, ListChangeDuringAWaitEndsThePassWithOneLine) {
  const auto a = connected("Kavrel A", "A");
  const auto b = connected("Kavrel B", "B");
  const auto c = connected("Kavrel C", "C");
  model.disconnectAll();
  // Halfway through the wait for A. Its request still goes out at 1 s; the list has by then shrunk
  // from three to two, and the pass stops before B.
  advanceMs(500);
  model.deleteConnectDevice(a);
  advanceMs(5000);

  const auto requests = ble->requestsOf(Kind::Disconnect);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].deviceId, "A") << "the current device is still disconnected";
  ASSERT_EQ(console.lines().size(), 1);
  EXPECT_TRUE(console.lines()[0].contains("changed during disconnect-all")) << console.lines()[0].toStdString();
  EXPECT_TRUE(b->isConnected && c->isConnected);
}

TEST_F(DisconnectAllTest, DeleteThenAddKeepsThePassGoingByPosition) {
  const auto a = connected("Kavrel A", "A");
  const auto b = connected("Kavrel B", "B");
  model.disconnectAll();
  advanceMs(500);
  model.deleteConnectDevice(a);
  // The list goes from A, B to B and then to B, D. After A the pass takes position 1, which is D;
  // B has moved to position 0 and gets no request.
  connected("Kavrel D", "D");  // same count, D now at position 1
  advanceMs(5000);
  QStringList ids;
  for (const auto& request : ble->requestsOf(Kind::Disconnect)) ids << request.deviceId;
  EXPECT_EQ(ids, QStringList({"A", "D"}));
  EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(DisconnectAllTest, TwoPassesWithinASecondMayAskTwice) {
  connected("Kavrel A", "A");
  model.disconnectAll();
  advanceMs(500);
  // The first pass asks at 1 s and the second at 1.5 s. A request alone does not clear
  // isConnected, so with no event from the radio A still qualifies the second time.
  model.disconnectAll();
  advanceMs(2000);
  EXPECT_EQ(ble->requestsOf(Kind::Disconnect).size(), 2u);
}

}  // namespace
