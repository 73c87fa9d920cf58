// Links: connects and their outcomes, disconnects, what bluetoothd signals
// as a link comes up, and more devices than one adapter holds.
#include "LateClock.h"
#include "RadioFixture.h"

namespace {

// Two failures of different kinds run side by side: one address is unknown to bluetoothd, the
// other device answers but lacks the service. Both must end in Disconnected with a console line
// and leave no link object behind.
TEST_F(RadioTest, FailedAttemptsEndInDisconnectedWithTheirReason) {
  harness.command("device " + a2 + " Printer plain");
  listen();
  radio->connect(a3);  // nobody of that address
  radio->connect(a2);  // present, but without the Kavrel service
  ASSERT_TRUE(waitUntil(
      [&] { return eventFor(a3, ConnectionState::Disconnected) && eventFor(a2, ConnectionState::Disconnected); },
      25000))
      << console.lines().join('|').toStdString();
  // Connected promises more than a link: it may come only once the Kavrel service is found, since
  // users of the radio write straight after it. A device without the service must go to
  // Disconnected directly.
  EXPECT_FALSE(eventFor(a2, ConnectionState::Connected));
  const QStringList lines = console.lines();
  // Only the prefix is matched for the unknown address, while the line for the device without the
  // service is checked down to the UUID.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith("Bluetooth: connection to C4:7F:51:0A:12:03 failed: ");
  })) << lines.join('|').toStdString();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith(
        "Bluetooth: connection to C4:7F:51:0A:12:02 failed: the device has no service "
        "49535343-fe7d-4ae5-8fa9-9fafd205e455");
  })) << lines.join('|').toStdString();
  // Polled rather than checked once, because a link may be released a little after its
  // Disconnected event is delivered.
  EXPECT_TRUE(waitUntil([&] { return radio->linkCount() == 0; })) << "failed links are released";
}

// Real radios abort a share of connects that then come good: a refusal that
// may pass is tried again after a pause, once bluetoothd has the device
// disconnected, within the connect's deadline; one that will not pass on
// that adapter ends at once; and a connect that finally fails says so in
// one line, with the last reason, never one per attempt.
struct RetryCase {
  const char* what;
  int failures;  // of the next attempts; -1: every one
  const char* reason;
  bool connects;
  int attempts;
  const char* words = "";  // the line's plain words before bluetoothd's own, if any
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.what; }

class RadioRetryTest : public RadioTest, public ::testing::WithParamInterface<RetryCase> {
 protected:
  RadioRetryTest() {
    // The radio's own 20 s, so that every attempt fits.
    radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  }
};

TEST_P(RadioRetryTest, ARefusalThatPassesIsTriedAgainAndOneThatDoesNotEndsAtOnce) {
  const RetryCase& c = GetParam();
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command(c.failures < 0 ? "refuse-connect " + a1 + " " + QLatin1String(c.reason)
                                 : QStringLiteral("refuse-connects %1 %2 %3").arg(a1).arg(c.failures).arg(c.reason));
  listen();
  QElapsedTimer took;
  took.start();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 25000)) << console.lines().join('|').toStdString();
  EXPECT_EQ(events.front(),
            std::make_pair(a1, c.connects ? ConnectionState::Connected : ConnectionState::Disconnected));
  EXPECT_EQ(events.size(), 1u) << "one outcome";
  EXPECT_EQ(harness.command("connects " + a1).toInt(), c.attempts);
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + a1 + " failed: ");
  if (c.connects) {
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
  } else {
    ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
    const QString own = "hci0: " + QString::fromLatin1(c.reason).section(' ', 0, 0) + ": " +
                        QString::fromLatin1(c.reason).section(' ', 1);
    const QString words = QString::fromUtf8(c.words);
    EXPECT_EQ(failures.front(),
              "Bluetooth: connection to " + a1 + " failed: " + (words.isEmpty() ? own : words + " (" + own + ")"))
        << "the last reason";
  }
  EXPECT_LT(took.elapsed(), 20000) << "within the connect's deadline";
  if (c.attempts == 1 && !c.connects) {
    EXPECT_LT(took.elapsed(), 2000) << "ends at once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RadioRetryTest,
    ::testing::Values(
        RetryCase{"aborted_once", 1, "org.bluez.Error.Failed le-connection-abort-by-local", true, 2},
        RetryCase{"aborted_three_times", 3, "org.bluez.Error.Failed le-connection-abort-by-local", true, 4},
        RetryCase{"software_abort_once", 1, "org.bluez.Error.Failed Software caused connection abort", true, 2},
        RetryCase{"aborted_every_time", -1, "org.bluez.Error.Failed le-connection-abort-by-local", false, 4,
                  "the link was not made, or broke off as it was made: the display may be out of reach, switched off "
                  "or linked to another computer"},
        RetryCase{"no_free_link", -1, "org.bluez.Error.Failed le-connection-concurrent-connection-limit", false, 1,
                  "the adapter can take no more links"},
        RetryCase{"not_supported", -1, "org.bluez.Error.Failed le-connection-not-supported", false, 1}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.what); });

// A pause before another attempt is its own: advertisements heard meanwhile,
// however many, neither end it early nor use up an attempt.
// Its timers 20 ms late, as on a busy window thread.
TEST_F(RadioTest, AdvertisementsDuringAPauseUseUpNoAttempt) {
  static LateClock late(7, 20);  // outlives the fixture's radio
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{.clock = &late});
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("refuse-connects " + a1 + " 3 org.bluez.Error.Failed le-connection-abort-by-local");
  listen();
  harness.command("storm 6 200");  // its reports, 200 a second, through every pause
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 25000)) << console.lines().join('|').toStdString();
  EXPECT_EQ(events.front(), std::make_pair(a1, ConnectionState::Connected)) << console.lines().join('|').toStdString();
  EXPECT_EQ(harness.command("connects " + a1), "4");
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// bluetoothd links the display by itself during a pause (it reconnects when
// a link's ATT channel fails as it is made) or for another program: the
// connect takes that link over, as a first connect does.
TEST_F(RadioTest, ALinkMadeByBluetoothdDuringAPauseIsTakenOver) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("refuse-connects " + a1 + " 1 org.bluez.Error.Failed le-connection-abort-by-local");
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil(
      [&] { return harness.command("connects " + a1) == "1" && harness.command("pending " + a1) == "false"; }));
  harness.command("other-connects " + a1);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 25000)) << console.lines().join('|').toStdString();
  EXPECT_EQ(events.front(), std::make_pair(a1, ConnectionState::Connected)) << console.lines().join('|').toStdString();
  EXPECT_EQ(harness.command("connected " + a1), "[\"hci0\"]");
  radio->writeWithResponse(a1, service, characteristic, "x");
  EXPECT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 1; }));
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// The operator disconnects a display whose connect waits in a pause: the
// connect ends there, with its one outcome and no line, and no attempt
// follows.
TEST_F(RadioTest, ADisconnectDuringAPauseEndsTheConnectAtOnce) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("refuse-connects " + a1 + " 1 org.bluez.Error.Failed le-connection-abort-by-local");
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil(
      [&] { return harness.command("connects " + a1) == "1" && harness.command("pending " + a1) == "false"; }));
  runFor(200);  // the refusal read: the first pause is 500 ms
  radio->disconnect(a1);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); })) << console.lines().join('|').toStdString();
  EXPECT_EQ(events.front(), std::make_pair(a1, ConnectionState::Disconnected));
  runFor(3000);  // past the pause
  EXPECT_EQ(events.size(), 1u) << "one outcome";
  EXPECT_EQ(harness.command("connects " + a1), "1") << "no attempt after the disconnect";
  EXPECT_EQ(radio->linkCount(), 0);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// A link that bluetoothd makes after the connect that tried it has ended
// (the kernel's attempt carried out late, or bluetoothd's own reconnect) is
// taken down: the model had its one outcome, and a display linked unseen
// is silent, lost to the operator. The program leaves none up as it ends.
TEST_F(RadioTest, ALinkMadeAfterItsConnectEndedIsTakenDown) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("refuse-connect " + a1 + " org.bluez.Error.Failed le-connection-not-supported");
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  harness.command("refuse-connect " + a1);
  harness.command("other-connects " + a1);
  ASSERT_TRUE(waitUntil([&] { return harness.command("connected " + a1) != "[]"; }));
  EXPECT_TRUE(waitUntil([&] { return harness.command("connected " + a1) == "[]"; }, 5000)) << "taken down";
  EXPECT_EQ(events.size(), 1u) << "nothing more said to the model";
  EXPECT_EQ(console.lines().filter("failed").size(), 1) << console.lines().join('|').toStdString();
}

// At a controller's link limit bluetoothd says what it says of an aborted
// attempt: a refusal while the adapter holds links is tried again only
// twice at that count, and its line names the limit as a possible cause.
TEST_F(RadioTest, AtTheAdaptersLinkLimitAConnectEndsSoonNamingTheLimit) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  harness.command("slots hci0 2");
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  harness.command("device " + a3 + " Kavrel-A3");
  harness.command("storm 4 100");
  QElapsedTimer took;
  took.start();
  radio->connect(a3);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a3, ConnectionState::Disconnected); }, 25000))
      << console.lines().join('|').toStdString();
  EXPECT_LT(took.elapsed(), 5000) << "not at the connect's deadline";
  EXPECT_LE(harness.command("connects " + a3).toInt(), 3);
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + a3 + " failed: ");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_TRUE(failures.front().contains("or the adapter can take no more links: it holds 2 (hci0: "))
      << failures.front().toStdString();
}

// bluetoothd forgets a device it only heard as soon as a connect to it
// fails, before it answers the Connect (seen at a controller's link limit):
// each time a refusal, paused before the next attempt, and the line once
// the attempts are used up says what happened.
TEST_F(RadioTest, ADeviceForgottenAsItsConnectFailsIsARefusalWithItsReason) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("absent " + a1);  // its Connect stays unanswered
  listen();
  radio->connect(a1);
  for (int forgotten = 0; forgotten < 6 && !eventFor(a1, ConnectionState::Disconnected); ++forgotten) {
    if (!waitUntil(
            [&] { return harness.command("pending " + a1) == "true" || eventFor(a1, ConnectionState::Disconnected); }))
      break;
    if (eventFor(a1, ConnectionState::Disconnected)) break;
    harness.command("forget " + a1);
    harness.command("device " + a1 + " Kavrel-A1");
    harness.command("absent " + a1);
  }
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }, 25000))
      << console.lines().join('|').toStdString();
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + a1 + " failed: ");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_TRUE(failures.front().contains("the link was not made") &&
              failures.front().contains("bluetoothd forgot the device as its connect failed"))
      << failures.front().toStdString();
}

// A connect under way when its only adapter is switched off is not tried
// again: nothing can connect until the adapter is on, and the model hears
// at once.
TEST_F(RadioTest, AConnectUnderWayWhenTheOnlyAdapterGoesOffEndsAtOnce) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("absent " + a1);  // its Connect stays unanswered
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return harness.command("pending " + a1) == "true"; }));
  QElapsedTimer took;
  took.start();
  harness.command("power hci0 off");
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }, 10000))
      << console.lines().join('|').toStdString();
  EXPECT_LT(took.elapsed(), 300) << "not after a pause to try again";
  EXPECT_EQ(harness.command("connects " + a1), "1");
  EXPECT_EQ(console.lines().filter("Bluetooth: connection to " + a1 + " failed: hci0: switched off").size(), 1)
      << console.lines().join('|').toStdString();
}

// Connect-all of four through one adapter with one attempt in three aborted:
// every display ends linked, with no line.
TEST_F(RadioTest, ConnectAllLinksEveryDisplayWhenOneAttemptInThreeIsAborted) {
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{});
  const QStringList ids = {a1, a2, a3, QStringLiteral("C4:7F:51:0A:12:04")};
  for (const QString& id : ids) harness.command("device " + id + " Kavrel-" + id.right(2));
  harness.command("refuse-connects " + a2 + " 1 org.bluez.Error.Failed le-connection-abort-by-local");
  harness.command("refuse-connects " + ids[3] + " 2 org.bluez.Error.Failed le-connection-abort-by-local");
  DeviceModel model(radio);
  ASSERT_NO_FATAL_FAILURE(listAndAdd(model, harness, console, ids));
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 60000))
      << console.lines().join('|').toStdString();
  for (const auto& device : model.connectDevices()) EXPECT_TRUE(device->isConnected) << device->name.toStdString();
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << console.lines().join('|').toStdString();
}

// A link can end by the device's own drop or by a request, and a request can also concern a device
// that has no link. Each case owes the caller a Disconnected, so that nobody waits for an answer
// that never comes.
TEST_F(RadioTest, LinkDroppedByTheDeviceOrTakenDownIsReportedAndReleased) {
  // A failed ASSERT inside a helper returns from the helper only. The wrapper stops this test too,
  // which would otherwise go on without its two links.
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  radio->disconnect(a2);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }));
  radio->disconnect(a3);  // never connected: still answered
  ASSERT_TRUE(waitUntil([&] { return eventFor(a3, ConnectionState::Disconnected); }));
  EXPECT_TRUE(waitUntil([&] { return radio->linkCount() == 0; }));
  ASSERT_TRUE(connectNow(a1)) << "a released device connects again";
}

// The typical run of an operator, through the device model, over the radio.
TEST_F(RadioTest, TypicalRunOverTheRadio) {
  for (const QString& id : {a1, a2, a3}) harness.command("device " + id + " Kavrel-" + id.right(2));
  DeviceModel model(radio);
  model.checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  // Devices known before the scan are only remembered. A new strength sent while scanning counts
  // as an advertisement, and that is what puts them into the model's scan list, so the wait for
  // the scan must come first.
  for (const QString& id : {a1, a2, a3}) harness.command("rssi " + id + " -55");
  ASSERT_TRUE(waitUntil([&] { return model.scanDevices().size() == 3; }));
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);

  // Taken by position because the list follows the order in which the devices were first heard,
  // which the test does not control. Whichever it is, connect-all later finds one device already
  // connected.
  model.connect(model.connectDevices()[0]);
  ASSERT_TRUE(waitUntil([&] { return model.connectDevices()[0]->isConnected; }, 10000))
      << console.lines().join('|').toStdString();
  model.connectAll();
  // The model pauses 3 s before each connect, so the two devices left need 6 s or more; the limit
  // leaves room for that.
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 20000))
      << console.lines().join('|').toStdString();
  for (const auto& device : model.connectDevices()) EXPECT_TRUE(device->isConnected) << device->name.toStdString();

  model.printKavrel();
  model.printKavrel();
  // Each printKavrel() call gives one write per device, and the two calls send different bytes.
  // Comparing by position therefore checks the order of the writes as well as their content.
  for (const QString& id : {a1, a2, a3}) {
    QJsonArray writes;
    // The array is fetched anew on each poll and kept, so the checks below look at the very reply
    // that held two writes. Because the size must be exactly 2, a surplus write is not accepted.
    ASSERT_TRUE(waitUntil([&] {
      writes = harness.json("writes " + id).array();
      return writes.size() == 2;
    }));
    EXPECT_EQ(writes[0].toObject().value("bytes").toString(), "aa5500080102000000ffffa6");
    EXPECT_EQ(writes[1].toObject().value("bytes").toString(), "aa55000801020000000000a6");
  }

  model.disconnectAll();
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::none_of(model.connectDevices().begin(), model.connectDevices().end(),
                            [](const auto& d) { return d->isConnected; });
      },
      10000));
  // Each link's line comes once bluetoothd says it is down.
  EXPECT_TRUE(waitUntil([&] { return console.lines().filter("##### disconnected event : Kavrel-").size() == 3; }))
      << console.lines().join('|').toStdString();
  const QStringList lines = console.lines();
  // One request from the single connect and two from connect-all make 3. A fourth would mean that
  // connect-all asked again for the device that was already connected.
  EXPECT_EQ(lines.filter("* request connect : Kavrel-").size(), 3) << lines.join('|').toStdString();
  EXPECT_EQ(lines.filter("##### connect all start #####").size(), 1);
  EXPECT_EQ(errorLines(), 0) << lines.join('|').toStdString();
}

TEST_F(RadioTest, RefusedConnectSaysBluetoothdsReasonAfterTheRequestAndConnectAllMovesOn) {
  harness.command("device " + a1 + " Kavrel-01");
  harness.command("device " + a2 + " Kavrel-02");
  harness.command("refuse-connect " + a1 + " org.bluez.Error.Failed le-connection-abort-by-local");
  DeviceModel model(radio);
  listAndAdd(model, harness, console, {a1, a2});
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 15000))
      << console.lines().join('|').toStdString();

  const QStringList lines = console.lines();
  const QString failure =
      "Bluetooth: connection to " + a1 +
      " failed: the link was not made, or broke off as it was made: the display may be out of reach, switched off or "
      "linked to another computer (hci0: org.bluez.Error.Failed: le-connection-abort-by-local)";
  EXPECT_EQ(lines.filter(failure).size(), 1) << lines.join('|').toStdString();
  const qsizetype requested = lines.indexOf("* request connect : Kavrel-01");
  ASSERT_GE(requested, 0);
  EXPECT_LT(requested, lines.indexOf(failure)) << "the outcome comes after the request";
  EXPECT_LT(requested, lines.indexOf("##### disconnected event : Kavrel-01 #####"));
  // By identifier: the list is in the order the two were first heard.
  ASSERT_TRUE(model.getConnectDevice(a2));
  EXPECT_TRUE(model.getConnectDevice(a2)->isConnected) << "connect-all went on to the other device";
}

// Callers may still be in the middle of their own bookkeeping when connect() or disconnect()
// returns, so outcomes are delivered from the event loop. The requests cover a device that
// connects, one that is unknown and one with nothing to take down.
TEST_F(RadioTest, OutcomesNeverArriveInsideTheRequest) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  radio->connect(a1);
  radio->connect(a3);     // unknown
  radio->disconnect(a2);  // never connected
  // Checked before the loop gets to run again, so an entry here could only have been made inside
  // one of the three calls.
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Connected); }));
  radio->connect(a1);  // already open: answered, later
  const std::size_t before = events.size();
  EXPECT_EQ(events.size(), before);
  // `before` was read after connect() returned. An answer given inside the call would already be
  // counted in it, and this wait would run out.
  ASSERT_TRUE(waitUntil([&] { return events.size() > before; }));
}

// Once bluetoothd has forgotten a device there is no object to call Connect on, so the radio has
// to discover it first. One of the two comes back within the deadline and the other never does.
TEST_F(RadioTest, ForgottenDeviceIsFoundAgainInRangeAndGivenUpOutOfRange) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("device " + a2 + " Kavrel-A2");
  listen();
  harness.command("forget " + a1);
  harness.command("forget " + a2);
  // No scan was asked for, so discovery must be off here; the "true" awaited after the connects
  // can then only come from them.
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "false"; }));
  radio->connect(a1);
  radio->connect(a2);
  // The service looks for them with a discovery of its own.
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("device " + a1 + " Kavrel-A1");  // in range: heard again
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Connected); }))
      << console.lines().join('|').toStdString();
  // The limit is twice the 3 s that the radio searches before it gives up.
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }, 6000));
  EXPECT_EQ(console.lines().filter("Bluetooth: connection to " + a2 + " failed: not found within 3 s").size(), 1)
      << console.lines().join('|').toStdString();
  // Discovery has to outlast the first success, as a2 is still sought then, and stop when the last
  // search ends.
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "false"; }))
      << "nobody wants the discovery any more";
}

// The radio's own disconnect and the device's drop race for the same link. Whichever is noticed
// first reports it, and the other must find nothing left to report.
TEST_F(RadioTest, LinkDroppedByTheDeviceGivesExactlyOneDisconnected) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  radio->disconnect(a1);
  harness.command("drop " + a1);  // the device goes too, at the same time
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  // Gives a second Disconnected the time to arrive; without this the count would be taken right
  // after the first.
  runFor(500);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.second == ConnectionState::Disconnected; }),
            1);
}

// With no signal to go by, the radio has to read bluetoothd's objects itself. The write that
// follows shows that the characteristic was really found, not just that the link was taken for up.
TEST_F(RadioTest, DaemonThatNeitherAnnouncesGattObjectsNorSaysResolvedStillConnects) {
  harness.command("device " + a1 + " Kavrel-A1 quiet");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 1; }));
}

TEST_F(RadioTest, LinksOpenedAreTakenDownAtExitAndAnUnansweredConnectIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  harness.command("device " + a3 + " Kavrel-A3");
  harness.command("absent " + a3);
  radio->connect(a3);
  ASSERT_TRUE(waitUntil([&] { return harness.command("pending " + a3) == "true"; }));
  QElapsedTimer closing;
  closing.start();
  radio.reset();
  // bluetoothd answers Disconnect after its 2 s disconnect timer.
  EXPECT_LT(closing.elapsed(), 3500) << "bounded";
  EXPECT_EQ(harness.command("connected " + a1), "[]");
  EXPECT_EQ(harness.command("connected " + a2), "[]");
  EXPECT_EQ(harness.command("pending " + a3), "false") << "no connect left to happen behind the application's back";
}

// bluetoothd says a link is up by `Connected`, by `ServicesResolved` or only
// by answering Connect: when the ATT channel comes up before the kernel's
// connected event it never signals `Connected`.
TEST_F(RadioTest, LinkIsUpWhicheverSignBluetoothdGives) {
  harness.command("device " + a1 + " Kavrel-A1");  // silent about Connected
  harness.command("device " + a2 + " Kavrel-A2");
  harness.command("connect-signals " + a2);
  listen();
  for (const QString& id : {a1, a2}) {
    ASSERT_TRUE(connectNow(id)) << id.toStdString() << ": " << console.lines().join('|').toStdString();
    radio->writeWithResponse(id, service, characteristic, "x");
    ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + id).array().size() == 1; }));
  }
  // a1 is the device whose `Connected` was never signalled as true, so its drop is the harder one
  // to notice.
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); })) << "and down when it drops";
  // Nothing at all may be printed: neither the missing signal nor a drop by the device counts as
  // an error worth a line.
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// Resolved later than the wait before the GATT objects are read, and said
// before they are announced: the tree, read once more, has them.
TEST_F(RadioTest, ServicesResolvedSaidBeforeItsObjectsAreAnnouncedStillConnects) {
  harness.command("device " + a1 + " Kavrel-A1");
  // 1.5 s lies beyond the wait before the first read of the objects but within the 3 s connect
  // deadline, so the connect can still succeed, though not on that first read.
  harness.command("slow-resolve " + a1 + " 1.5");
  harness.command("resolved-first " + a1);
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 1; }));
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// Cancelling ends two things at once, the caller's disconnect and the Connect still pending at
// bluetoothd. Together they owe the caller one event.
TEST_F(RadioTest, DisconnectDuringAConnectCancelsItWithOneOutcome) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("absent " + a1);  // its Connect would take bluetoothd 40 s to give up
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return harness.command("pending " + a1) == "true"; }));
  radio->disconnect(a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  runFor(500);
  // All events are counted, not just those for Disconnected, so a stray Connected from the
  // cancelled attempt would show up too.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(harness.command("pending " + a1), "false");
  // A connect that the caller called off is no failure and gets no error line.
  EXPECT_EQ(errorLines(), 0) << "asked for: " << console.lines().join('|').toStdString();
}

// Once connected, bluetoothd reads the device's own (GAP) name into `Name`;
// that is no advertisement, and the list keeps the advertised name.
TEST_F(RadioTest, NameReadAfterConnectingIsNoScanResult) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("gap-name " + a1 + " KVR-internal");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("rssi " + a1 + " -60");
  ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
  ASSERT_TRUE(connectNow(a1));
  // Leaves time for the name read over the link to arrive as a property change, which the radio
  // must not pass on as a scan result.
  runFor(300);
  // It may still be heard advertising, always under its advertised name.
  for (const QVariantMap& result : results) EXPECT_EQ(result.value("name").toString(), "Kavrel-A1");
}

// Fixture for several adapters. The radio starts out null and each test calls setUp() itself,
// since the numbers of slots and devices differ. The harness is declared first and so is destroyed
// last, after the radio that talks to it.
class AdaptersTest : public ::testing::Test {
 protected:
  BluezHarness harness;
  ConsoleCapture console;
  FastClock clock{10};  // the model's 3 s before each connect: 0.3 s
  platform::ScopedClock installed{clock};
  std::shared_ptr<platform::BluezBleCentral> radio;
  QStringList ids;

  // `linkSlots` links for each adapter hci0, hci1, ...; every device heard by all.
  void setUp(const std::vector<int>& linkSlots, int devices) {
    // hci0 exists from the start and only gets its number of slots, while the others are added;
    // that is why the loops begin at 1. `linkSlots` must hold at least one entry.
    harness.command(QStringLiteral("slots hci0 %1").arg(linkSlots[0]));
    for (std::size_t i = 1; i < linkSlots.size(); ++i)
      harness.command(QStringLiteral("add-adapter hci%1 %2").arg(i).arg(linkSlots[i]));
    for (int d = 1; d <= devices; ++d) {
      // The last pair is the decimal number padded to two digits: device 7 ends in :07 and device
      // 15 in :15. This gives a valid address for up to 99 devices.
      ids << QStringLiteral("C4:7F:51:0A:13:%1").arg(d, 2, 10, QLatin1Char('0'));
      harness.command("device " + ids.back() + " Kavrel-" + QString::number(d));
      for (std::size_t i = 1; i < linkSlots.size(); ++i) {
        harness.command(QStringLiteral("device-on hci%1 ").arg(i) + ids.back() + " Kavrel-" + QString::number(d));
      }
    }
    // Made last, so that adapters and devices are already there when the radio first reads
    // bluetoothd's objects.
    radio = std::make_shared<platform::BluezBleCentral>();
  }

  // Counts the links as bluetoothd's side sees them, independently of what the radio or the model
  // believes.
  int linksOn(int adapter) { return harness.command(QStringLiteral("links hci%1").arg(adapter)).toInt(); }

  // Lists every device, adds it and runs connect-all to its end.
  void connectAllOver(DeviceModel& model) {
    listAndAdd(model, harness, console, ids);
    model.connectAll();
    // Fifteen devices at 0.3 s of pause each take about 4.5 s, before the connects themselves are
    // counted.
    ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 30000))
        << console.lines().join('|').toStdString();
  }
};

// 3 x 5 slots fit 15 devices exactly, so one link placed badly or leaked would leave a device
// without a slot.
TEST_F(AdaptersTest, ConnectAllSpreadsFifteenDevicesOverThreeAdaptersOfFiveSlots) {
  setUp({5, 5, 5}, 15);
  DeviceModel model(radio);
  ASSERT_NO_FATAL_FAILURE(connectAllOver(model));
  for (const auto& device : model.connectDevices()) EXPECT_TRUE(device->isConnected) << device->name.toStdString();
  for (int adapter = 0; adapter < 3; ++adapter) EXPECT_EQ(linksOn(adapter), 5) << adapter;
  // An adapter that is full may refuse on the way, but as long as another one takes the device no
  // failure may be printed.
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << console.lines().join('|').toStdString();
}

// 5 + 5 + 4 slots hold 14 links. Which device is left over does not matter, only that it is a
// single one and that its one line gives the answer of each adapter tried.
TEST_F(AdaptersTest, FourteenSlotsForFifteenDevicesLeaveExactlyOneWithItsReason) {
  setUp({5, 5, 4}, 15);
  DeviceModel model(radio);
  ASSERT_NO_FATAL_FAILURE(connectAllOver(model));
  const auto& devices = model.connectDevices();
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->isConnected; }), 14);
  const QStringList failures = console.lines().filter("failed");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  for (const char* adapter : {"hci0: ", "hci1: ", "hci2: "}) {
    EXPECT_TRUE(
        failures[0].contains(QString::fromLatin1(adapter) + "org.bluez.Error.Failed: le-connection-abort-by-local"))
        << failures[0].toStdString();
  }
}

// The stronger signal makes hci0 the first choice for each device, though it has a single slot.
// From the second device on, its refusal has to be followed by a try on hci1 within the same
// request.
TEST_F(AdaptersTest, AnAdapterThatRefusesForLackOfSlotsGivesWayToTheNextInTheSameRequest) {
  setUp({1, 5}, 3);
  for (const QString& id : ids) harness.command("rssi-on hci0 " + id + " -40");  // hci0 hears them best
  for (const QString& id : ids) harness.command("rssi-on hci1 " + id + " -80");
  std::vector<std::pair<QString, platform::ConnectionState>> events;
  radio->setConnectionHandler([&](const QString& id, platform::ConnectionState s) { events.emplace_back(id, s); });
  ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }));
  for (const QString& id : ids) {
    radio->connect(id);
    // The identifiers differ, so an earlier device's event cannot satisfy this. If hci0's refusal
    // were passed on as Disconnected, the wait would end on it and the check below would fail.
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().first == id; }))
        << console.lines().join('|').toStdString();
    EXPECT_EQ(events.back().second, platform::ConnectionState::Connected) << "one request, one outcome";
  }
  // The first device takes hci0's only slot and the other two move on. Counts of 0 and 3 would
  // mean that signal strength was not followed.
  EXPECT_EQ(linksOn(0), 1);
  EXPECT_EQ(linksOn(1), 2);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

TEST_F(AdaptersTest, AnAdapterRemovedDuringConnectAllEndsItsLinksAndTheRestGoOn) {
  setUp({5, 5, 5}, 9);
  DeviceModel model(radio);
  listAndAdd(model, harness, console, ids);
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return linksOn(1) >= 2; }, 20000)) << console.lines().join('|').toStdString();
  harness.command("remove-adapter hci1");
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 30000))
      << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci1 removed").size(), 1);
  // Its links end with a line naming it; attempts under way go on elsewhere.
  const QStringList ended = console.lines().filter("failed").filter("adapter hci1");
  EXPECT_GE(ended.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_EQ(ended.size(), console.lines().filter("failed").size()) << console.lines().join('|').toStdString();
  const auto& devices = model.connectDevices();
  const auto connected = std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->isConnected; });
  // Connect-all may ask again for a device whose link failed (another
  // device's event moves it on while that request waits): such a device
  // can end connected after its line.
  for (const auto& d : devices) {
    EXPECT_TRUE(d->isConnected || !ended.filter(d->deviceId).isEmpty())
        << d->deviceId.toStdString()
        << " ends neither connected nor with its line: " << console.lines().join('|').toStdString();
  }
  EXPECT_EQ(linksOn(0) + linksOn(2), connected);
}

}  // namespace
