// Random runs: seeded, replayable sequences of what the operator and
// bluetoothd do, against the simulated bluetoothd, with the links' promises
// checked after every step. A failure prints its seed and the command that
// replays it; KAVREL_RADIO_SEEDS runs other seeds (scripts/radio-random-runs).
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <set>
#include <sstream>

#include "LateClock.h"
#include "RadioFixture.h"

namespace {

using platform::ConnectionState;

const QStringList displays = {a1, a2, a3};
const QString abort = QStringLiteral("org.bluez.Error.Failed le-connection-abort-by-local");

std::vector<quint32> seeds() {
  const QString given = qEnvironmentVariable("KAVREL_RADIO_SEEDS");
  if (given.isEmpty()) return {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<quint32> out;
  for (const QString& seed : given.split(QLatin1Char(','), Qt::SkipEmptyParts)) out.push_back(seed.toUInt());
  return out;
}

class RadioRandomRuns : public ::testing::TestWithParam<quint32> {
 protected:
  BluezHarness harness;
  ConsoleCapture console;
  LateClock clock{GetParam(), 50};
  platform::ScopedClock installed{clock};
  QRandomGenerator random{GetParam()};
  std::shared_ptr<platform::BluezBleCentral> radio;
  std::vector<std::pair<QString, ConnectionState>> events;
  std::ostringstream steps;  // what was done, for the failure's message

  // Per display: what the operator asked last, and bluetoothd's count of
  // Connect calls when its connect began (while it awaits its outcome) and
  // when a disconnect was asked for (until the next connect).
  struct Display {
    enum class Asked { Nothing, Connect, Disconnect } asked = Asked::Nothing;
    bool everAsked = false;
    std::optional<int> connectsAtConnect;
    std::optional<int> connectsAtDisconnect;
    int unanswered = 0;  // requests since the events that answered them
    std::optional<ConnectionState> last;
    int failures = 0;  // "disconnected" outcomes of its connects
    // The refusals bluetoothd has left for it (none known after another
    // program's Connect), and whether its connect under way met nothing but
    // those, reports and its own second request: then at most three of
    // them must not keep it from connecting.
    std::optional<int> refusalsLeft = 0;
    std::optional<int> refusalsMet;
    QElapsedTimer since;  // its connect under way was asked for
    bool clean = false;
  };
  std::map<QString, Display> state;
  // What lasts from one step to the next in bluetoothd's world.
  std::map<QString, int> linkSlots{{"hci0", 1000}, {"hci1", 5}};
  std::set<QString> absent, slowResolving;

  void SetUp() override {
    harness.command("add-adapter hci1 5");
    addDisplays();
    radio = std::make_shared<platform::BluezBleCentral>(
        platform::BluezBleCentral::Options{.connectTimeout = std::chrono::seconds(3),
                                           .writeTimeout = std::chrono::seconds(1),
                                           .connectRetryPause = std::chrono::milliseconds(200)});
    ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }));
    radio->setConnectionHandler([this](const QString& id, ConnectionState s) { onEvent(id, s); });
    radio->startScan();
  }

  void addDisplays() {
    for (const QString& id : displays) {
      harness.command("device " + id + " Kavrel-" + id.right(2));
      harness.command("device-on hci1 " + id + " Kavrel-" + id.right(2));
    }
  }

  QString replay() const {
    return QStringLiteral(
               "seed %1; replay: KAVREL_RADIO_SEEDS=%1 build/release/tests/radio_tests "
               "--gtest_filter='Seeds/RadioRandomRuns.*'")
        .arg(GetParam());
  }

  std::string context() const {
    std::string said;
    for (const auto& [id, s] : events)
      said += id.right(2).toStdString() + (s == ConnectionState::Connected ? " connected; " : " disconnected; ");
    return (replay() + "\nsteps: ").toStdString() + steps.str() + "\nevents: " + said +
           "\nconsole: " + console.lines().join(QStringLiteral(" | ")).toStdString();
  }

  void onEvent(const QString& id, ConnectionState s) {
    events.emplace_back(id, s);
    Display& d = state[id];
    // The same twice with no request between: an outcome nobody asked for,
    // or one said twice.
    EXPECT_FALSE(d.last == s && d.unanswered == 0)
        << id.toStdString() << (s == ConnectionState::Connected ? " connected" : " disconnected")
        << " twice with no request between\n"
        << context();
    if (d.connectsAtConnect && s == ConnectionState::Disconnected) ++d.failures;
    if (d.connectsAtConnect) {
      const int made = connects(id) - *d.connectsAtConnect;
      // Its deadline may end it first on a loaded machine: when the next
      // pause (doubling from 200 ms) would end past its 3 s, it fails.
      const qint64 nextPause = 200LL << std::max(0, std::min(made, 4) - 1);
      const bool deadlineFirst = made < 4 && d.since.elapsed() + nextPause + 100 >= 3000;
      EXPECT_FALSE(d.clean && d.refusalsMet && *d.refusalsMet <= 3 && s == ConnectionState::Disconnected &&
                   !deadlineFirst)
          << id.toStdString() << ": refused " << *d.refusalsMet
          << " times for a reason that may pass, nothing else in its way, and given up after " << made << " attempts, "
          << d.since.elapsed() << " ms\n"
          << context();
      // The attempts through hci0 used up as many of its refusals.
      if (d.refusalsLeft) d.refusalsLeft = std::max(0, *d.refusalsLeft - made);
    }
    d.connectsAtConnect.reset();
    d.unanswered = std::max(0, d.unanswered - 1);
    d.last = s;
  }

  int connects(const QString& id) { return harness.command("connects " + id).toInt(); }
  bool linked(const QString& id) { return harness.command("connected " + id) != "[]"; }

  // Nothing in bluetoothd's world keeps this display's connect from
  // succeeding but the refusals it has left.
  bool clearWay(const QString& id) {
    const Display& d = state[id];
    if (absent.count(id) || slowResolving.count(id) || d.unanswered > 0 || d.last == ConnectionState::Connected)
      return false;
    std::map<QString, int> held;
    for (const QString& other : displays) {
      const Display& o = state[other];
      // Another link of ours, up, on its way up or down, is a link the adapter
      // holds; so is another program's Connect still under way, once made.
      if (other != id && (o.connectsAtConnect || o.last == ConnectionState::Connected || o.unanswered > 0 ||
                          harness.command("pending " + other) == "true"))
        return false;
      for (const QString& adapter :
           harness.command("connected " + other).split(QRegularExpression("[^a-z0-9]+"), Qt::SkipEmptyParts))
        ++held[adapter];
    }
    return std::all_of(linkSlots.begin(), linkSlots.end(),
                       [&](const auto& adapter) { return adapter.second > held[adapter.first]; });
  }

  void connect(const QString& id) {
    Display& d = state[id];
    if (!d.connectsAtConnect) {
      d.clean = clearWay(id);
      d.refusalsMet = d.refusalsLeft;
      d.connectsAtConnect = connects(id);
      d.since.start();
    }
    d.connectsAtDisconnect.reset();
    d.asked = Display::Asked::Connect;
    ++d.unanswered;
    d.everAsked = true;
    radio->connect(id);
  }

  void disconnect(const QString& id) {
    Display& d = state[id];
    d.asked = Display::Asked::Disconnect;
    ++d.unanswered;
    d.connectsAtDisconnect = connects(id);
    radio->disconnect(id);
  }

  // A command to bluetoothd, noted as a step.
  void send(const QString& command) {
    steps << command.toStdString() << "; ";
    harness.command(command);
  }

  // Off for up to half a second, then on again.
  void cycle(const QString& off, const QString& on) {
    send(off);
    runFor(static_cast<int>(random.bounded(500)));
    send(on);
  }

  void step() {
    const QString id = displays[static_cast<int>(random.bounded(displays.size()))];
    const QString adapter = random.bounded(2) ? QStringLiteral("hci1") : QStringLiteral("hci0");
    const auto asks = [&](const char* what) { steps << what << " " << id.right(2).toStdString() << "; "; };
    const auto kind = random.bounded(16);
    // Reports, and a display's own refusals and requests, leave its connect
    // clean; anything else may stand in its way.
    for (auto& [other, d] : state) {
      const bool own = other == id && (kind <= 3 || kind == 6);
      if (d.connectsAtConnect && !own && kind != 7) d.clean = false;
    }
    switch (kind) {
      case 0:
      case 1:
      case 2:
        asks("connect");
        connect(id);
        break;
      case 3:
        asks("connect-twice");
        connect(id);
        connect(id);
        break;
      case 4:
      case 5:
        asks("disconnect");
        disconnect(id);
        break;
      case 6: {
        // Half the time with hci1 blocked meanwhile and reports coming
        // thick: every adapter refuses, so the connect pauses between its
        // attempts while the display is heard.
        const bool alone = random.bounded(2) != 0;
        if (alone) {
          // Once the radio knows: a Connect sent to hci1 as it is blocked is an
          // attempt of its own.
          const QString blocked = QStringLiteral("Bluetooth: adapter hci1 is blocked");
          const auto said = [&] { return console.lines().filter(blocked).size(); };
          const qsizetype before = said();
          send(QStringLiteral("rfkill hci1 block"));
          waitUntil([&] { return said() > before; }, 2000);
          runFor(150);  // and the ends of the links it held are said (each a later event, up to 50 ms late)
        }
        const int refusals = static_cast<int>(random.bounded(1, 4));
        send(QStringLiteral("refuse-connects %1 %2 ").arg(id).arg(refusals) + abort);
        Display& d = state[id];
        d.refusalsLeft = refusals;  // in place of those left
        if (d.refusalsMet) *d.refusalsMet += refusals;
        if (alone) {
          send(QStringLiteral("storm 3 %1").arg(random.bounded(20, 201)));
          asks("connect");
          connect(id);
          runFor(3500);
          send(QStringLiteral("rfkill hci1 unblock"));
        }
        break;
      }
      case 7: send(QStringLiteral("storm 1 %1").arg(random.bounded(20, 201))); break;
      case 8:
        send("other-connects " + id);
        state[id].refusalsLeft.reset();
        state[id].refusalsMet.reset();
        break;
      case 9: send("drop " + id); break;
      case 10: {
        const int halves = static_cast<int>(random.bounded(5));
        send("slow-resolve " + id + " " + QString::number(halves * 0.5));
        if (halves > 0) {
          slowResolving.insert(id);
        } else {
          slowResolving.erase(id);
        }
        break;
      }
      case 11: cycle("power " + adapter + " off", "power " + adapter + " on"); break;
      case 12: cycle("rfkill " + adapter + " block", "rfkill " + adapter + " unblock"); break;
      case 13: {
        const int n = static_cast<int>(random.bounded(3));
        send("slots " + adapter + " " + QString::number(n));
        linkSlots[adapter] = n;
        break;
      }
      case 14:
        if (random.bounded(2)) {
          send("absent " + id);
          absent.insert(id);
        } else {
          send("present " + id);
          absent.erase(id);
        }
        break;
      case 15:
        cycle(QStringLiteral("kill"), QStringLiteral("restart"));
        harness.command("add-adapter hci1 5");
        addDisplays();
        // bluetoothd's counts begin again: no connect spans it. Its
        // devices and adapters are new.
        for (auto& [_, d] : state) {
          if (d.connectsAtConnect) d.connectsAtConnect = 0;
          if (d.connectsAtDisconnect) d.connectsAtDisconnect = 0;
          d.refusalsLeft = 0;
        }
        linkSlots = {{"hci0", 1000}, {"hci1", 5}};
        absent.clear();
        slowResolving.clear();
        break;
    }
  }

  // What holds once the loop has had time to take in what bluetoothd said.
  void check() {
    for (const QString& id : displays) {
      Display& d = state[id];
      if (d.connectsAtDisconnect) {
        EXPECT_EQ(connects(id), *d.connectsAtDisconnect)
            << id.toStdString() << ": a Connect after the disconnect was asked for\n"
            << context();
      }
      if (d.connectsAtConnect) {
        EXPECT_LE(connects(id) - *d.connectsAtConnect, 4) << id.toStdString() << ": attempts of one connect\n"
                                                          << context();
      }
      // A failure's line and its "disconnected" are each a later event, late
      // by up to 50 ms apart: the line may come first.
      const int ahead = d.connectsAtConnect ? 1 : 0;
      EXPECT_LE(console.lines().filter("Bluetooth: connection to " + id + " failed").size(), d.failures + ahead)
          << id.toStdString() << ": more failure lines than failed connects\n"
          << context();
    }
  }

  // The rows agree with bluetoothd, allowing for what is on its way (a
  // Disconnect takes bluetoothd 2 s).
  void checkSettled() {
    for (const QString& id : displays) {
      const bool agrees = waitUntil(
          [&] {
            const Display& d = state[id];
            if (d.connectsAtConnect) return true;  // its outcome is still to come
            const bool up = linked(id);
            if (d.last == ConnectionState::Connected) return up;
            return !up || d.asked != Display::Asked::Connect;
          },
          3500);
      EXPECT_TRUE(agrees) << id.toStdString() << ": the row says "
                          << (state[id].last == ConnectionState::Connected ? "connected" : "disconnected")
                          << ", bluetoothd " << harness.command("connected " + id).toStdString() << "\n"
                          << context();
    }
  }
};

TEST_P(RadioRandomRuns, EveryConnectHasOneOutcomeAndTheRowsAgreeWithBluetoothd) {
  for (int i = 0; i < 30 && !HasFailure(); ++i) {
    step();
    runFor(static_cast<int>(random.bounded(50, 600)));
    check();
    if (i % 10 == 9) {
      runFor(3500);  // every connect under way ends within its 3 s
      check();
      checkSettled();
    }
  }
  runFor(3500);
  check();
  for (const QString& id : displays) {
    EXPECT_FALSE(state[id].connectsAtConnect.has_value()) << id.toStdString() << ": a connect without its outcome\n"
                                                          << context();
  }
  radio.reset();
  for (const QString& id : displays) {
    // Another program's links are its own; a display this run asked for is
    // left unlinked, and no Connect of it waits.
    if (!state[id].everAsked) continue;
    EXPECT_FALSE(linked(id)) << id.toStdString() << ": left linked after the service ended\n" << context();
  }
  if (HasFailure()) std::cout << replay().toStdString() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RadioRandomRuns, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<quint32>& info) { return std::to_string(info.param); });

}  // namespace
