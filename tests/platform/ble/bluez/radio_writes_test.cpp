// Writes and indications on open links.
#include "RadioFixture.h"

namespace {

// Each test drives the radio over an open link against a Bluetooth service steered by harness
// commands, then checks what that service recorded, what came back in values and which console
// lines appeared. A device has to be announced and connectNow has to succeed before writes or
// indications are tried. Results arrive asynchronously, so the tests poll with waitUntil before
// they look at them, and errorLines() counts the failures said.
TEST_F(RadioTest, ConnectedDeviceIndicatesAndReceivesWritesWithResponse) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();

  radio->enableIndications(a1, service, characteristic);
  ASSERT_TRUE(waitUntil([&] { return harness.command("notifying " + a1) == "true"; }));
  harness.command("indicate " + a1 + " aa55000801010100000000a4");
  ASSERT_TRUE(waitUntil([&] { return !values.empty(); })) << console.lines().join('|').toStdString();
  EXPECT_EQ(std::get<0>(values[0]), a1);
  EXPECT_EQ(std::get<1>(values[0]), characteristic);
  EXPECT_EQ(std::get<2>(values[0]), QByteArray::fromHex("aa55000801010100000000a4"));

  const QByteArray up = KavrelProtocol::getLeftUpDown("up");
  const QByteArray down = KavrelProtocol::getLeftUpDown("down");
  radio->writeWithResponse(a1, service, characteristic, up);
  radio->writeWithResponse(a1, service, characteristic, down);
  // Kept outside the lambda so that the checks below read the very array that met the condition.
  // Each poll replaces it, and the asserted size of 2 makes both indexes valid.
  QJsonArray writes;
  ASSERT_TRUE(waitUntil([&] {
    writes = harness.json("writes " + a1).array();
    return writes.size() == 2;
  }));
  EXPECT_EQ(writes[0].toObject().value("bytes").toString(), up.toHex());
  EXPECT_EQ(writes[1].toObject().value("bytes").toString(), down.toHex()) << "in order";
  EXPECT_EQ(writes[0].toObject().value("options").toObject().value("type").toString(), "request")
      << "a write with response";
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
}

TEST_F(RadioTest, RejectedWriteIsOneLineAndTheLinkStays) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("refuse-writes " + a1);
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return errorLines() == 1; })) << console.lines().join('|').toStdString();
  EXPECT_TRUE(console.lines().contains(
      "Bluetooth: write to C4:7F:51:0A:12:01 failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x80"))
      << "bluetoothd's reason, kept";
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected));
}

// Indications asked for as the link goes down (the adapter blocked, the
// display gone): bluetoothd fails the request with ATT error 0x0e once the
// link has ended. The link's end is what the operator hears of it, once.
TEST_F(RadioTest, IndicationsAskedForAsTheLinkEndsSayNothingMore) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("slow-notify " + a1 + " 0.5");
  radio->enableIndications(a1, service, characteristic);
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  runFor(1000);  // bluetoothd's answer has come
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// On a link that stays up, a failure to enable indications is said, once.
TEST_F(RadioTest, IndicationsThatFailOnALinkThatStaysAreSaidOnce) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("refuse-notify " + a1);
  radio->enableIndications(a1, service, characteristic);
  const QString line = "Bluetooth: enabling indications on " + a1 +
                       " failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x80";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(line); })) << console.lines().join('|').toStdString();
  runFor(1500);
  EXPECT_EQ(console.lines(), QStringList{line});
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected)) << "the link stays";
}

// bluetoothd holds one write per characteristic until the device answers and
// refuses another meanwhile: a slow write is reported once, and the next one
// waits for its answer instead of being refused.
TEST_F(RadioTest, SlowWriteIsReportedOnceAndTheNextWaitsForItsAnswer) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("slow-writes " + a1 + " 2.5");
  radio->writeWithResponse(a1, service, characteristic, "first");
  radio->writeWithResponse(a1, service, characteristic, "second");
  const QString late = "Bluetooth: write to " + a1 + ": no answer within 1 s; the next write waits for it";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(late); })) << console.lines().join('|').toStdString();
  EXPECT_EQ(harness.json("writes " + a1).array().size(), 1) << "the second waits while bluetoothd holds the first";
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 2; }, 8000))
      << "the next write went out once the first was answered";
  ASSERT_TRUE(waitUntil([&] { return console.lines().filter(late).size() == 2; }, 8000));
  runFor(3000);  // both answered by now
  EXPECT_EQ(console.lines().filter(late).size(), 2)
      << "one line per slow write: " << console.lines().join('|').toStdString();
  EXPECT_EQ(errorLines(), 0) << "no write was refused: " << console.lines().join('|').toStdString();
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected));
}

}  // namespace
