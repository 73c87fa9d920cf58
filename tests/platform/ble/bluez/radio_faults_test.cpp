// bluetoothd's faults: gone, restarted, slow, switched off, lying, and
// missing at start.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "RadioFixture.h"

namespace {

TEST_F(RadioTest, ApplicationKeepsRunningWhenBluetoothdDies) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("kill");
  radio->startScan();
  radio->writeWithResponse(a1, service, characteristic, "x");
  radio->connect(a2);
  ASSERT_TRUE(waitUntil([&] { return errorLines() >= 2 && eventFor(a2, ConnectionState::Disconnected); }, 25000))
      << console.lines().join('|').toStdString();
  for (const QString& line : console.lines()) EXPECT_FALSE(line.contains('\n'));
}

// The window's thread kept busy past a call's deadline while a storm pauses
// reading: when it wakes, the deadline's timer comes before the socket,
// though the answer came long before it. An answer that has come is taken.
TEST_F(RadioTest, AnswerWaitingWhenItsDeadlineRunsOutIsTaken) {
  radio = std::make_shared<platform::BluezBleCentral>(
      platform::BluezBleCentral::Options{.serviceTimeout = std::chrono::seconds(1)});
  harness.command("filter-duplicates hci0 off");
  for (int i = 0; i < 40; ++i) {
    const QString address = QStringLiteral("C4:7F:51:0C:00:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
    harness.command("device " + address + " Kavrel-B" + QString::number(i));
    harness.command("advertise " + address + " off");
  }
  listen();
  harness.command("storm 6 3000");
  runFor(500);                   // reading now pauses a frame at a time
  harness.command("delay 0.3");  // each answer 0.3 s late, well within its 1 s
  radio->startScan();
  QThread::msleep(1500);  // a long redraw, say
  runFor(1500);
  harness.command("delay 0");
  EXPECT_TRUE(console.lines().contains("Bluetooth: scanning started on hci0"))
      << console.lines().join('|').toStdString();
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
}

TEST_F(RadioTest, BluetoothdThatExitsEndsEveryLinkAndIsUsedAgainWhenItReturns) {
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("slow-writes " + a1 + " 0.5");
  for (int i = 0; i < 3; ++i) radio->writeWithResponse(a1, service, characteristic, "x");  // one out, two queued
  harness.command("kill");
  ASSERT_TRUE(waitUntil([&] {
    return eventFor(a1, ConnectionState::Disconnected) && eventFor(a2, ConnectionState::Disconnected);
  })) << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: the Bluetooth service (bluetoothd) has gone").size(), 1);
  EXPECT_EQ(console.lines().filter("Bluetooth: 2 write(s) to " + a1 + " dropped").size(), 1)
      << console.lines().join('|').toStdString();
  EXPECT_EQ(radio->linkCount(), 0u);

  harness.command("restart");
  harness.command("device " + a1 + " Kavrel-A1");
  const QString back = "Bluetooth: the Bluetooth service (bluetoothd) is running";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(back); }));
  events.clear();
  // At once: a request made as soon as it is back waits for its objects.
  ASSERT_TRUE(connectNow(a1)) << "connects work without a restart: " << console.lines().join('|').toStdString();
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "the scan resumes";
  const QStringList lines = console.lines();
  EXPECT_TRUE(lines.mid(lines.indexOf(back)).filter("not running").isEmpty()) << lines.join('|').toStdString();
}

// A bluetoothd that takes its name and ends before it answers (as it does
// when it cannot reach the kernel's management interface): said to be
// running, then said to be gone, not left as running.
TEST_F(RadioTest, BluetoothdThatEndsAsItStartsIsSaidToBeGone) {
  listen();
  ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }));
  harness.command("kill");
  const QString gone = "Bluetooth: the Bluetooth service (bluetoothd) has gone; every link has ended";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(gone); })) << console.lines().join('|').toStdString();
  console.clear();
  QProcess shortLived;
  shortLived.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QStringLiteral("import dbus, time\n"
                                                         "bus = dbus.SystemBus()\n"
                                                         "bus.request_name('org.bluez')\n"
                                                         "time.sleep(0.5)\n")});
  ASSERT_TRUE(shortLived.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return shortLived.state() == QProcess::NotRunning; }));
  ASSERT_EQ(shortLived.exitCode(), 0) << shortLived.readAllStandardError().toStdString();
  runFor(500);
  EXPECT_EQ(console.lines(), QStringList({"Bluetooth: the Bluetooth service (bluetoothd) is running", gone}));
  // Requests fail at once, as with no bluetoothd at all.
  radio->connect(a1);
  EXPECT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }, 2000))
      << console.lines().join('|').toStdString();
}

TEST_F(RadioTest, AdapterRemovedEndsItsLinksAndOneAddedAgainServes) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("remove-adapter");
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }))
      << console.lines().join('|').toStdString();
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + a1 + " failed: ");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_TRUE(failures[0].contains("adapter hci0")) << failures[0].toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 removed").size(), 1);
  radio->startScan();
  harness.command("add-adapter");
  harness.command("device " + a1 + " Kavrel-A1");
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: adapter hci0 added"); }));
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "a new adapter joins the scan";
  events.clear();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

// Any local user may send signals on the system bus: only bluetoothd's count.
TEST_F(RadioTest, SignalsFromAnotherConnectionThanBluetoothdsChangeNothing) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  harness.command("forge " + a1);
  runFor(500);
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected)) << "a forged Connected false";
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](const QVariantMap& r) {
    return r.value("deviceId").toString() == "C4:7F:51:0A:12:99";
  })) << "an invented device";
  harness.command("drop " + a1);  // bluetoothd itself is still believed
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
}

// bluetoothd 5.66 says only Powered false, whatever switched the adapter
// off: the kernel's radio switch, as any user reads it, tells a block.
TEST_F(RadioTest, WhereBluetoothdSaysNotWhyTheKernelsRadioSwitchTellsABlock) {
  QTemporaryDir sys;
  ASSERT_TRUE(QDir().mkpath(sys.filePath("hci0/rfkill3")));
  const auto setSwitch = [&](const char* soft, const char* hard) {
    for (const auto& [name, value] : {std::pair{"soft", soft}, std::pair{"hard", hard}}) {
      QFile file(sys.filePath(QStringLiteral("hci0/rfkill3/") + QLatin1String(name)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray(value) + "\n");
    }
  };
  radio = std::make_shared<platform::BluezBleCentral>(
      platform::BluezBleCentral::Options{.connectTimeout = std::chrono::seconds(3),
                                         .writeTimeout = std::chrono::seconds(1),
                                         .sysClassBluetooth = sys.path()});
  listen();
  const QString blocked =
      "Bluetooth: adapter hci0 is blocked (airplane mode or its radio switch: rfkill); it serves again once unblocked";
  const QString off = "Bluetooth: adapter hci0 is switched off";
  const std::vector<std::tuple<const char*, const char*, QString>> cases{
      {"1", "0", blocked}, {"0", "1", blocked}, {"0", "0", off}};
  for (const auto& [soft, hard, line] : cases) {
    setSwitch(soft, hard);
    console.clear();
    harness.command("power hci0 off");
    ASSERT_TRUE(waitUntil([&] { return !console.lines().filter("Bluetooth: adapter hci0 is ").isEmpty(); }));
    EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 is "), QStringList{line})
        << "soft " << soft << ", hard " << hard;
    radio->connect(a1);
    ASSERT_TRUE(waitUntil([&] { return !console.lines().filter("failed").isEmpty(); }));
    EXPECT_EQ(console.lines().filter("failed").value(0).contains("blocked"), line == blocked)
        << console.lines().join('|').toStdString();
    harness.command("power hci0 on");
    ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: adapter hci0 is switched on"); }));
  }
}

// Switched off (the desktop's switch) or blocked (rfkill: airplane mode),
// an adapter refuses discovery with NotReady and drops its links: one line
// each way, saying which where bluetoothd tells, no storm of calls, and
// everything resumes when it is on again.
struct PowerCase {
  const char* what;
  const char* command;
  const char* offLine;
  const char* reason;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.what; }

class RadioPowerTest : public RadioTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(RadioPowerTest, OffIsSaidOnceWithItsCauseAndTheAdapterServesAgainWhenOn) {
  const PowerCase& c = GetParam();
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  const int startsBefore = harness.command("calls hci0 StartDiscovery").toInt();

  harness.command(QLatin1String(c.command));
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  radio->stopScan();
  radio->startScan();  // ticked again while off
  radio->connect(a2);  // nothing can connect now: said at once
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }));
  runFor(3000);
  EXPECT_LE(harness.command("calls hci0 StartDiscovery").toInt() - startsBefore, 1) << "no storm of calls";
  EXPECT_EQ(console.lines().count(QString::fromUtf8(c.offLine)), 1) << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().count("Bluetooth: connection to " + a2 + " failed: hci0: " + QString::fromUtf8(c.reason)),
            1)
      << console.lines().join('|').toStdString();
  EXPECT_LE(console.lines().size(), 5) << console.lines().join('|').toStdString();

  harness.command("power hci0 on");
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "the scan resumes";
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 is switched on").size(), 1);
  events.clear();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->stopScan();
  radio->connect(a2);
  harness.command("power hci0 off");  // off again, by the desktop's switch this time
  ASSERT_TRUE(waitUntil([&] {
    return console.lines().count("Bluetooth: adapter hci0 is switched off") ==
           1 + (QLatin1String(c.command) == QLatin1String("off"));
  })) << "no longer blocked: "
      << console.lines().join('|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RadioPowerTest,
    ::testing::Values(PowerCase{"switched_off", "power hci0 off", "Bluetooth: adapter hci0 is switched off",
                                "switched off"},
                      PowerCase{"blocked", "rfkill hci0 block",
                                "Bluetooth: adapter hci0 is blocked (airplane mode or its radio switch: rfkill); it "
                                "serves again once unblocked",
                                "blocked (airplane mode or its radio switch: rfkill)"}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.what); });

TEST_F(RadioTest, GarbageFromBluetoothdChangesNothingAndBreaksNothing) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("garbage " + a1);
  harness.command("rssi " + a1 + " -50");
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results.back().value("rssi").toInt(), -50);
  EXPECT_TRUE(results.back().value("name").toString().startsWith("Kavrel \u202e\n"))
      << "names pass as they are; the console and the screen escape them: "
      << results.back().value("name").toString().left(20).toStdString();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

// A desk without a system bus (a container, a minimal machine): one line
// says so, each request fails with one line of its own, the bus is looked
// for again quietly, and once it is there the radio serves without a
// restart, the scan that was asked for included.
// The system bus's daemon killed while a display is linked and a scan
// runs, then started again where it was: one line as it goes, the link
// reported down, requests failing at once with that cause, and once it is
// back, bluetoothd's objects read and the scan asked for started, as at
// start.
TEST_F(RadioTest, ASystemBusThatGoesAwayIsSaidOnceAndFollowedWhenItComesBack) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  console.clear();
  events.clear();
  harness.command("bus-kill");
  const QString went =
      "Bluetooth: the system bus (D-Bus) went away; every link has ended; requests fail until it is back";
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }))
      << console.lines().join('|').toStdString();
  radio->connect(a2);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }, 1000))
      << "a request fails at once: " << console.lines().join('|').toStdString();
  runFor(4500);  // two more looks for the bus, which say nothing
  EXPECT_EQ(console.lines(),
            QStringList({went, "Bluetooth: connection to " + a2 +
                                   " failed: there is no system bus (D-Bus), through which the Bluetooth service is "
                                   "reached"}));

  harness.command("bus-start");
  harness.command("device " + a1 + " Kavrel-A1");
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }, 8000))
      << "the scan asked for resumes: " << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().count("Bluetooth: the system bus (D-Bus) is there"), 1);
  EXPECT_TRUE(console.lines().filter("not running").isEmpty()) << console.lines().join('|').toStdString();
  events.clear();
  EXPECT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

// A bus that takes the connection and answers nothing (its daemon stopped)
// holds nothing up (its making, without waiting: RadioStart): one line says
// so, requests fail at once with that cause, and once it answers the radio
// serves.
TEST_F(RadioTest, ASystemBusThatDoesNotAnswerHoldsNothingUp) {
  listen();
  radio.reset();
  harness.command("bus-freeze");
  radio = std::make_shared<platform::BluezBleCentral>(
      platform::BluezBleCentral::Options{.connectTimeout = std::chrono::seconds(3)});
  RadioRecorder::listen(*radio);
  const QString silent = "Bluetooth: the system bus (D-Bus) does not answer; requests fail until it does";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(silent); }, 10000))
      << console.lines().join('|').toStdString();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }, 1000));
  EXPECT_EQ(console.lines().count("Bluetooth: connection to " + a1 + " failed: the system bus (D-Bus) does not answer"),
            1)
      << console.lines().join('|').toStdString();
  runFor(3000);
  EXPECT_EQ(console.lines().count(silent), 1) << "said once";

  harness.command("bus-thaw");
  ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }, 12000)) << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().count("Bluetooth: the system bus (D-Bus) is there"), 1);
  harness.command("device " + a1 + " Kavrel-A1");
  events.clear();
  EXPECT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

class NoSystemBus : public ::testing::Test, protected RadioRecorder {
 protected:
  BluezHarness harness;
  const QByteArray busAddress = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ConsoleCapture console;
  platform::QtClock clock;
  platform::ScopedClock installed{clock};

  NoSystemBus() { qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavrel-no-system-bus"); }
  ~NoSystemBus() override { qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress); }
};

TEST_F(NoSystemBus, IsSaidOnceRequestsFailOneLineEachAndTheBusIsFollowedWhenItComes) {
  harness.command("device " + a1 + " Kavrel-A1");
  auto radio = std::make_shared<platform::BluezBleCentral>(
      platform::BluezBleCentral::Options{.connectTimeout = std::chrono::seconds(3)});
  listen(*radio);
  const QString noBus = "there is no system bus (D-Bus), through which the Bluetooth service is reached";
  ASSERT_TRUE(waitUntil([&] { return !console.lines().isEmpty(); }));
  ASSERT_EQ(console.lines().size(), 1) << console.lines().join('|').toStdString();
  EXPECT_TRUE(console.lines().front().startsWith("Bluetooth: " + noBus + " ("))
      << console.lines().front().toStdString();
  EXPECT_TRUE(console.lines().front().endsWith("; requests fail until the system's D-Bus service (dbus) runs"));

  radio->startScan();  // the state check ticked
  radio->connect(a1);
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }, 1000))
      << "a connect fails at once: " << console.lines().join('|').toStdString();
  runFor(4500);  // two more looks for the bus, which say nothing
  const QStringList lines = console.lines();
  ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
  EXPECT_EQ(lines.count("Bluetooth: scanning not started: " + noBus), 1) << lines.join('|').toStdString();
  EXPECT_EQ(lines.count("Bluetooth: connection to " + a1 + " failed: " + noBus), 1) << lines.join('|').toStdString();
  EXPECT_EQ(lines.filter("Bluetooth: write to " + a1 + " failed: ").size(), 1) << lines.join('|').toStdString();

  qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }, 5000))
      << "the scan asked for resumes: " << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().count("Bluetooth: the system bus (D-Bus) is there"), 1);
  events.clear();
  radio->connect(a1);
  EXPECT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Connected); }))
      << console.lines().join('|').toStdString();
}

// What the bus answers when bluetoothd is not there depends on how the
// machine starts it: no activation at all, a unit that is disabled or
// missing (systemd), or a start that failed.
TEST(BluezReplies, AnswersThatSayBluetoothdIsNotRunning) {
  const struct {
    const char* name;
    bool notRunning;
    bool noAnswer;
  } cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", true, false},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", true, false},
      {"org.freedesktop.systemd1.NoSuchUnit", true, false},
      {"org.freedesktop.systemd1.UnitMasked", true, false},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", true, false},
      {"org.freedesktop.DBus.Error.NoReply", false, true},
      {"org.freedesktop.DBus.Error.Timeout", false, true},
      {"org.bluez.Error.NotReady", false, false},
      {"org.freedesktop.DBus.Error.AccessDenied", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::bluez::meansNotRunning(QString::fromLatin1(c.name)), c.notRunning) << c.name;
    EXPECT_EQ(platform::bluez::isNoAnswer(QString::fromLatin1(c.name)), c.noAnswer) << c.name;
  }
}

// Starting never waits for bluetoothd; what is missing is said in one line,
// and the radio stays the service (requests then fail one line each). One
// process per case: the system bus address is read once per process.
struct StartCase {
  const char* what;
  const char* harnessCommand;
  const char* line;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class RadioStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RadioStart, SaysWhatIsMissingWithoutWaitingForTheService) {
  const StartCase& c = GetParam();
  BluezHarness harness;
  if (c.harnessCommand) harness.command(QString::fromLatin1(c.harnessCommand));
  ConsoleCapture console;
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  QElapsedTimer made;
  made.start();
  auto radio = std::make_shared<platform::BluezBleCentral>();
  EXPECT_LT(made.elapsed(), 1000) << "making the service must not wait for bluetoothd";
  if (c.line) {
    const QString expected = QString::fromLatin1(c.line);
    ASSERT_TRUE(waitUntil([&] { return !console.lines().filter(expected).isEmpty(); }, 10000))
        << console.lines().join('|').toStdString();
    runFor(200);
  } else {
    runFor(6000);  // longer than the slowest answer may take
  }
  EXPECT_EQ(console.lines().size(), c.line ? 1 : 0) << console.lines().join('|').toStdString();
  if (c.harnessCommand && QString::fromLatin1(c.harnessCommand) == QLatin1String("freeze")) harness.command("thaw");
  if (c.harnessCommand && QString::fromLatin1(c.harnessCommand) == QLatin1String("bus-freeze")) {
    harness.command("bus-thaw");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RadioStart,
    ::testing::Values(
        StartCase{"all_there", nullptr, nullptr},
        StartCase{"no_adapter", "remove-adapter", "Bluetooth: no Bluetooth adapter found"},
        StartCase{"no_bluetoothd", "kill", "Bluetooth: the Bluetooth service (bluetoothd) is not running"},
        StartCase{"bluetoothd_stopped", "freeze", "Bluetooth: the Bluetooth service (bluetoothd) does not answer"},
        StartCase{"bus_stopped", "bus-freeze", "Bluetooth: the system bus (D-Bus) does not answer"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.what); });

}  // namespace
