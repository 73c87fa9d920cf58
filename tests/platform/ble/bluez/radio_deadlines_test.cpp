#include <gtest/gtest.h>

#include <QJsonArray>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "RadioRecorder.h"
#include "VirtualClock.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezBleCentral.h"

// The radio's deadlines, in virtual time, against the simulated bluetoothd:
// bluetoothd's answers come in real time and the radio's waits pass only
// when the test says so, so the full 20 s and 5 s cost nothing.
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;

const QString a1 = QStringLiteral("C4:7F:51:0A:12:01");
const QString a3 = QStringLiteral("C4:7F:51:0A:12:03");

class RadioDeadlines : public ::testing::Test, protected RadioRecorder {
 protected:
  BluezHarness harness;  // first: it points the system bus at itself
  ConsoleCapture console;
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  // Declared last, so the radio is created with the virtual clock already installed and released
  // before the clock, console and harness.
  std::shared_ptr<platform::BluezBleCentral> radio = std::make_shared<platform::BluezBleCentral>();

  // Recording starts before a test body can make a request, so no early event is missed.
  RadioDeadlines() { listen(*radio); }

  // Runs the event loop, virtual time standing still, until the condition holds.
  bool settle(const std::function<bool()>& condition) {
    return waitUntil([&] {
      // A step of zero brings no deadline closer, however long the real wait lasts.
      clock.advance(0us);
      return condition();
    });
  }

  QString log() const { return console.lines().join('|'); }
};

// The line says what to do where the kernel keeps an attempt the
// controller failed (which also goes unanswered), and nothing more where it
// frees it.
TEST_F(RadioDeadlines, ConnectThatBluetoothdDoesNotAnswerEndsAtTwentySeconds) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("absent " + a1);  // bluetoothd tries for 40 s
  const QString line = "Bluetooth: connection to " + a1 + " failed: hci0: no answer within 20 s";
  const std::vector<std::pair<bool, QString>> kernels{
      {false, line},
      {true, line + " (if more connects through hci0 go unanswered, switch Bluetooth off and on: this system's kernel "
                    "keeps a failed attempt until then)"},
  };
  for (const auto& [keeps, expected] : kernels) {
    radio = std::make_shared<platform::BluezBleCentral>(
        platform::BluezBleCentral::Options{.kernelKeepsFailedAttempts = keeps});
    listen(*radio);
    events.clear();
    console.clear();
    radio->connect(a1);
    ASSERT_TRUE(settle([&] { return harness.command("pending " + a1) == "true"; })) << log().toStdString();
    clock.advance(19999ms);
    EXPECT_TRUE(events.empty()) << log().toStdString();
    clock.advance(1ms);
    EXPECT_EQ(eventsFor(a1, ConnectionState::Disconnected), 1);
    EXPECT_EQ(console.lines().filter("failed").join('|'), expected);
    EXPECT_TRUE(settle([&] { return harness.command("pending " + a1) == "false"; }))
        << "the attempt is called off at bluetoothd too";
    EXPECT_EQ(radio->linkCount(), 0u);
  }
}

TEST_F(RadioDeadlines, DeviceNobodyHearsIsGivenUpAtTwentySeconds) {
  // No device command introduces a3, so bluetoothd has no object for it and the radio must start
  // discovery by itself, without startScan().
  radio->connect(a3);
  ASSERT_TRUE(settle([&] { return harness.command("discovering") == "true"; })) << "it is looked for";
  clock.advance(19999ms);
  EXPECT_TRUE(events.empty()) << log().toStdString();
  clock.advance(1ms);
  EXPECT_EQ(eventsFor(a3, ConnectionState::Disconnected), 1);
  EXPECT_EQ(console.lines().filter("failed").join('|'),
            "Bluetooth: connection to " + a3 + " failed: not found within 20 s (out of range or switched off)");
  EXPECT_TRUE(settle([&] { return harness.command("discovering") == "false"; })) << "nothing is looked for any more";
}

TEST_F(RadioDeadlines, WriteSlowerThanFiveSecondsIsSaidOnceAndTheNextWaitsForItsAnswer) {
  harness.command("device " + a1 + " Kavrel-A1");
  radio->connect(a1);
  ASSERT_TRUE(settle([&] { return eventFor(a1, ConnectionState::Connected); })) << log().toStdString();
  harness.command("slow-writes " + a1 + " 1");  // real time: the radio's clock stands still meanwhile
  radio->writeWithResponse(a1, platform::kavrelServiceUuid, platform::kavrelCharacteristicUuid, "first");
  radio->writeWithResponse(a1, platform::kavrelServiceUuid, platform::kavrelCharacteristicUuid, "second");
  ASSERT_TRUE(settle([&] { return harness.json("writes " + a1).array().size() == 1; }));
  const QString late = "Bluetooth: write to " + a1 + ": no answer within 5 s; the next write waits for it";
  clock.advance(4999ms);
  EXPECT_FALSE(console.lines().contains(late));
  clock.advance(1ms);
  EXPECT_EQ(console.lines().filter(late).size(), 1) << log().toStdString();
  EXPECT_EQ(harness.json("writes " + a1).array().size(), 1) << "the second waits while bluetoothd holds the first";
  EXPECT_TRUE(settle([&] { return harness.json("writes " + a1).array().size() == 2; }))
      << "the second goes out once the first is answered";
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log().toStdString();
}

TEST_F(RadioDeadlines, DisconnectThatBluetoothdDoesNotAnswerEndsTheLinkAtFiveSeconds) {
  harness.command("device " + a1 + " Kavrel-A1");
  radio->connect(a1);
  ASSERT_TRUE(settle([&] { return eventFor(a1, ConnectionState::Connected); })) << log().toStdString();
  // Set after the link is up, so that connecting is not slowed. The answer is held back far longer
  // than the test runs, which leaves the deadline as what ends the link.
  harness.command("delay 60");
  radio->disconnect(a1);
  clock.advance(4999ms);
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected));
  clock.advance(1ms);
  EXPECT_EQ(eventsFor(a1, ConnectionState::Disconnected), 1);
  // The link is given up on the radio's side without bluetoothd's confirmation.
  EXPECT_EQ(radio->linkCount(), 0u);
}

// A discovery's waits belong to the adapter they were made for: once it is
// switched off, bluetoothd has gone or the adapter was removed, a confirm
// still pending from before does not judge the start made since (nor the
// retry, the rejoin's pause or the end of a stop nobody asked for).
struct StaleWait {
  const char* what;
  std::vector<const char*> commands;  // what happens to hci0 meanwhile
  const char* startsSince;            // StartDiscovery calls hci0 has then had
};

void PrintTo(const StaleWait& c, std::ostream* os) { *os << c.what; }

class RadioStaleWaits : public RadioDeadlines, public ::testing::WithParamInterface<StaleWait> {};

TEST_P(RadioStaleWaits, AConfirmFromBeforeDoesNotJudgeTheStartMadeSince) {
  const QString line = QStringLiteral("Bluetooth: discovery on hci0 did not start; starting it again");
  harness.command("refuse-discovery hci0");  // answered "in progress", and no discovery
  radio->startScan();
  ASSERT_TRUE(settle([&] { return harness.command("calls hci0 StartDiscovery") == "1"; })) << log().toStdString();
  runFor(200);  // its answer taken in: the confirm is due in 2 s
  clock.advance(1000ms);
  for (const char* command : GetParam().commands) harness.command(QString::fromLatin1(command));
  harness.command("refuse-discovery hci0");  // the start made since is answered so too
  ASSERT_TRUE(settle([&] { return harness.command("calls hci0 StartDiscovery") == GetParam().startsSince; }))
      << log().toStdString();
  runFor(200);            // its answer taken in
  clock.advance(1000ms);  // the first start's confirm was due now
  EXPECT_EQ(console.lines().count(line), 0) << log().toStdString();
  clock.advance(1000ms);  // the second's is
  EXPECT_EQ(console.lines().count(line), 1) << log().toStdString();
  EXPECT_TRUE(settle([&] { return harness.command("discovering") == "true"; })) << "started anew";
}

INSTANTIATE_TEST_SUITE_P(Cases, RadioStaleWaits,
                         ::testing::Values(StaleWait{"switched_off_and_on", {"power hci0 off", "power hci0 on"}, "2"},
                                           StaleWait{"bluetoothd_restarted", {"kill", "restart"}, "1"},
                                           StaleWait{
                                               "removed_and_added_again", {"remove-adapter", "add-adapter hci0"}, "1"}),
                         [](const ::testing::TestParamInfo<StaleWait>& info) { return std::string(info.param.what); });

}  // namespace
