// Inside the test VM (tests/vm/suite.sh ... connect-times): the time of a
// connect against the real bluetoothd, from the request reaching bluetoothd
// to "connected" reported with indications on, over five connects, with the
// scan running as the state check keeps it; beside a bare D-Bus client's
// Connect, ServicesResolved and StartNotify with discovery stopped
// (bench/bare_connect.py). Prints both medians and their ratio.
//
// Then each display's first connect of the boot (bluetoothd discovering its
// services, with nothing cached), the application's and the bare client's
// alternating over four new displays: application, bare, bare, application.
//
// Then connect-all of four displays through one adapter, twice, beside the
// bare client connecting the same four one after another through it: each
// connect from the request to indications on, and connect-all's total
// against its goal (its four 3 s waits and four of the bare client's
// connects). Each round then prints once: from the print to the frame
// received by all four displays (seen by asking the rig every loop turn).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "RadioRecorder.h"
#include "RadioTap.h"
#include "VirtualClock.h"
#include "model/DeviceModel.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezBleCentral.h"
#include "platform/time/QtClock.h"

namespace {

// Passed to the bare client as its rounds as well, so both medians rest on the same number of
// connects. An odd count makes the median a measured middle value.
constexpr int connects = 5;

// Takes its own copy, so sorting leaves the caller's values in the order they were measured. For
// an even count it gives the upper of the two middle values, not their mean: of eight values the
// fifth smallest, of two the larger. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The bare client's connects, one line each, and its median.
double runBareClient(const QString& central, const QStringList& devices, int rounds) {
  QProcess bare;
  // The script's error output goes straight through to this process's, so the standard output read
  // below holds only its result lines.
  bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  bare.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(KAVREL_BARE_CONNECT), central, devices.join(','), QString::number(rounds)});
  // Blocks for up to ten minutes. A script that does not start, runs too long or exits with an
  // error gives 0, which callers take as a failed run.
  if (!bare.waitForFinished(600000) || bare.exitCode() != 0) return 0;
  double bareMedian = 0;
  for (const QString& line : QString::fromUtf8(bare.readAllStandardOutput()).split('\n')) {
    // "median 2.5" is cut after its first seven characters and read as 2.5; text that is not a
    // number reads as 0. If several such lines come, the last one counts.
    if (line.startsWith("median ")) bareMedian = line.mid(7).toDouble();
    // Splitting leaves an empty piece after the final line break; it is not printed.
    if (!line.isEmpty()) std::cout << line.toStdString() << "\n";
  }
  return bareMedian;
}

// The application makes all its connects first and then lets go of the radio, so that the bare
// client meets the same display through the same adapter afterwards. A failed step clears `ok`,
// which ends the loop and skips the bare client.
void BM_ConnectBesideABareClient(benchmark::State& state) {
  for (auto _ : state) {
    BluezHarness harness(QStringLiteral(KAVREL_REAL_BLUEZ), {QStringLiteral("1"), QStringLiteral("1")});
    const QString central = harness.json("centrals").array().at(0).toString();
    const QString device = harness.command("peripheral Kavrel M1");
    ConsoleCapture console;
    platform::QtClock clock;
    platform::ScopedClock installed{clock};
    auto radio = std::make_shared<platform::BluezBleCentral>();
    int connected = 0;
    int disconnected = 0;
    bool heard = false;
    // Any state other than Connected counts as a disconnect. Both counters run on over all the
    // connects, so the waits below compare them with the number of the current one.
    radio->setConnectionHandler([&](const QString&, platform::ConnectionState s) {
      (s == platform::ConnectionState::Connected ? connected : disconnected)++;
    });
    auto subscription = radio->scanResults().listen(
        [&](const QVariant& r) { heard = heard || r.toMap().value("deviceId").toString() == device; });
    radio->startScan();
    // The display must have been heard before the first connect, so the time to find it is not
    // part of any measurement.
    bool ok = waitUntil([&] { return heard; }, 60000);
    std::vector<double> app;
    for (int i = 0; ok && i < connects; ++i) {
      QElapsedTimer took;
      took.start();
      radio->connect(device);
      ok = waitUntil([&] { return connected == i + 1; }, 60000);
      radio->enableIndications(device, platform::kavrelServiceUuid, platform::kavrelCharacteristicUuid);
      // The measurement ends when the harness reports the display as notifying, not when the
      // application has merely asked for it. The polling itself is therefore part of the time.
      ok = ok && waitUntil([&] { return harness.command("notifying " + device) == "true"; }, 30000);
      app.push_back(took.elapsed() / 1000.0);
      std::cout << "application, connect " << i + 1 << ": " << app.back() << " s\n";
      radio->disconnect(device);
      // The next connect must start from a closed link; otherwise its request would find the
      // display still connected.
      ok = ok && waitUntil([&] { return disconnected == i + 1; }, 30000);
      runFor(1000);
    }
    radio->stopScan();
    // The bare client is to be measured with discovery stopped, so the stop has to be confirmed
    // first. The result is not checked: after 10 s the run goes on regardless.
    waitUntil([&] { return console.lines().contains("Bluetooth: scanning stopped"); }, 10000);
    radio.reset();

    const double bareMedian = ok ? runBareClient(central, {device}, connects) : 0;
    if (!ok || bareMedian <= 0) state.SkipWithError("the run did not complete");
    state.counters["app_median_s"] = median(app);
    state.counters["bare_median_s"] = bareMedian;
    // Above 1 the application is slower: medians of 3 s and 2 s give 1.5. Without a bare median
    // the ratio is 0 instead of a division by zero.
    state.counters["ratio"] = bareMedian > 0 ? median(app) / bareMedian : 0;
    state.counters["error_lines"] = console.lines().filter(QStringLiteral("failed")).size();
  }
}

// One iteration, because the body repeats the connects itself and a run takes long. Real time,
// because nearly all of it is spent waiting, which processor time would not show.
BENCHMARK(BM_ConnectBesideABareClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Lets bluetoothd hear the display in a discovery of the application's, so
// that a bare client can connect it (bluetoothd keeps such a device for
// about 30 s after discovery ends).
bool discover(const QString& device) {
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  auto radio = std::make_shared<platform::BluezBleCentral>();
  bool heard = false;
  auto subscription = radio->scanResults().listen(
      [&](const QVariant& r) { heard = heard || r.toMap().value("deviceId").toString() == device; });
  radio->startScan();
  const bool ok = waitUntil([&] { return heard; }, 60000);
  radio->stopScan();
  waitUntil([&] { return console.lines().contains("Bluetooth: scanning stopped"); }, 10000);
  // Only hearing the display decides the result; a stop that was not confirmed in time does not.
  return ok;
}

// The application's first connect of a display: request to indications on.
double firstConnect(const QString& device, BluezHarness& harness) {
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  auto radio = std::make_shared<platform::BluezBleCentral>();
  bool connected = false;
  bool disconnected = false;
  bool heard = false;
  radio->setConnectionHandler([&](const QString&, platform::ConnectionState s) {
    (s == platform::ConnectionState::Connected ? connected : disconnected) = true;
  });
  auto subscription = radio->scanResults().listen(
      [&](const QVariant& r) { heard = heard || r.toMap().value("deviceId").toString() == device; });
  radio->startScan();
  // Hearing comes before the timer starts, so a slow advertisement does not lengthen the measured
  // connect. Each 0 returned from here on means failure to the caller.
  if (!waitUntil([&] { return heard; }, 60000)) {
    std::cout << "not heard within 60 s\n";
    return 0;
  }
  QElapsedTimer took;
  took.start();
  radio->connect(device);
  // Either outcome ends the wait, so a refused connect fails at once instead of after the full
  // minute.
  if (!waitUntil([&] { return connected || disconnected; }, 60000) || !connected) {
    std::cout << "not connected\n";
    return 0;
  }
  radio->enableIndications(device, platform::kavrelServiceUuid, platform::kavrelCharacteristicUuid);
  if (!waitUntil([&] { return harness.command("notifying " + device) == "true"; }, 30000)) return 0;
  // Read before the disconnect, so that taking the link down is not counted.
  const double seconds = took.elapsed() / 1000.0;
  radio->disconnect(device);
  waitUntil([&] { return disconnected; }, 30000);
  radio->stopScan();
  runFor(1000);
  return seconds;
}

void BM_FirstConnectOfTheBootBesideABareClient(benchmark::State& state) {
  for (auto _ : state) {
    BluezHarness harness(QStringLiteral(KAVREL_REAL_BLUEZ), {QStringLiteral("1"), QStringLiteral("4")});
    const QString central = harness.json("centrals").array().at(0).toString();
    QStringList devices;
    for (int i = 1; i <= 4; ++i) devices << harness.command(QStringLiteral("peripheral Kavrel B%1").arg(i));
    ConsoleCapture console;
    std::vector<double> app;
    std::vector<double> bare;
    bool ok = true;
    for (int i = 0; ok && i < 4; ++i) {
      // The order cancels a steady drift over the run: the application has places 1 and 4, the
      // bare client 2 and 3, and both average 2.5.
      const bool ours = i == 0 || i == 3;
      const double seconds = ours                   ? firstConnect(devices[i], harness)
                             : discover(devices[i]) ? runBareClient(central, {devices[i]}, 1)
                                                    : 0;
      // A failed attempt is still recorded and printed as 0 s; the loop ends after it and the run
      // is marked as failed.
      ok = seconds > 0;
      (ours ? app : bare).push_back(seconds);
      std::cout << (ours ? "application" : "bare client") << ", first connect of " << devices[i].toStdString() << ": "
                << seconds << " s\n";
      runFor(1000);
    }
    if (!ok) {
      std::cout << "console: " << console.lines().join(QStringLiteral(" | ")).toStdString() << "\n";
      state.SkipWithError("the run did not complete");
    }
    // First and last value halved are the true mean only for up to two values, which is what each
    // side collects here: 4 and 6 give 5, a single 4 gives 4.
    const auto mean = [](const std::vector<double>& v) { return v.empty() ? 0 : (v.front() + v.back()) / 2; };
    state.counters["app_first_s"] = mean(app);
    state.counters["bare_first_s"] = mean(bare);
    state.counters["ratio"] = mean(bare) > 0 ? mean(app) / mean(bare) : 0;
    state.counters["error_lines"] = console.lines().filter(QStringLiteral("failed")).size();
  }
}

BENCHMARK(BM_FirstConnectOfTheBootBesideABareClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConnectAllOfFourThroughOneAdapter(benchmark::State& state) {
  constexpr int rounds = 2;
  for (auto _ : state) {
    BluezHarness harness(QStringLiteral(KAVREL_REAL_BLUEZ), {QStringLiteral("1"), QStringLiteral("4")});
    const QString central = harness.json("centrals").array().at(0).toString();
    QStringList devices;
    for (int i = 1; i <= 4; ++i) devices << harness.command(QStringLiteral("peripheral Kavrel A%1").arg(i));
    ConsoleCapture console;
    platform::QtClock clock;
    platform::ScopedClock installed{clock};
    auto radio = std::make_shared<platform::BluezBleCentral>();
    // The tap sits between model and radio and notes when each connect is asked for, which the
    // model's own interface does not tell here.
    auto tap = std::make_shared<RadioTap>(radio);
    auto model = std::make_unique<DeviceModel>(tap);
    model->checkDeviceState(true);
    bool ok = waitUntil([&] { return model->scanDevices().size() == 4; }, 60000);
    if (ok) {
      for (const auto& device : model->scanDevices()) model->addConnectDevice(device);
    }
    std::vector<double> app;
    std::vector<double> totals;
    std::vector<double> prints;
    for (int round = 1; ok && round <= rounds; ++round) {
      std::map<QString, double> took;  // request to indications on, in s
      QElapsedTimer total;
      total.start();
      model->connectAll();
      ok = waitUntil(
          [&] {
            for (const auto& device : model->connectDevices()) {
              // The condition also records: each poll stores the time of displays that have just
              // become ready. Those already stored are passed over, so their first time stands and
              // the harness is not asked again.
              if (!device->isConnected || took.count(device->deviceId)) continue;
              if (harness.command("notifying " + device->deviceId) != "true") continue;
              // Counted from the display's own request, not from the start of connect-all: asked
              // at 3000 ms and seen notifying at 5500 ms gives 2.5 s.
              took[device->deviceId] =
                  (tap->seen->clock.elapsed() - tap->seen->connectAskedMs[device->deviceId]) / 1000.0;
            }
            return took.size() == 4;
          },
          240000);
      totals.push_back(total.elapsed() / 1000.0);
      for (const auto& device : model->connectDevices()) {
        // After a timeout, a display that never became ready is entered here as 0 s; `ok` is then
        // false and the run is reported as failed.
        app.push_back(took[device->deviceId]);
        std::cout << "application, round " << round << ", " << device->deviceId.toStdString() << ": " << app.back()
                  << " s\n";
      }
      std::cout << "application, connect-all of four, round " << round << ": " << totals.back()
                << " s (12 s of waits included)\n";
      const auto framesOf = [&](const QString& device) { return harness.json("writes " + device).array().size(); };
      std::map<QString, qsizetype> before;
      // The harness's counts are compared with this snapshot, so that frames from an earlier round
      // cannot pass for this print.
      for (const QString& device : devices) before[device] = framesOf(device);
      QElapsedTimer print;
      print.start();
      model->printKavrel();
      ok = ok && waitUntil(
                     [&] {
                       // All displays must have gained a frame, so the time is that of the slowest
                       // one.
                       return std::all_of(devices.begin(), devices.end(),
                                          [&](const QString& d) { return framesOf(d) > before[d]; });
                     },
                     60000);
      prints.push_back(print.elapsed() / 1000.0);
      std::cout << "application, the print to four, round " << round << ": " << prints.back() << " s\n";
      model->disconnectAll();
      ok = ok && waitUntil(
                     [&] {
                       // No display may stay connected into the next round, or connect-all would
                       // have fewer than four to connect.
                       return std::none_of(model->connectDevices().begin(), model->connectDevices().end(),
                                           [](const auto& d) { return d->isConnected; });
                     },
                     60000);
      runFor(3000);
    }
    model->checkDeviceState(false);
    waitUntil([&] { return console.lines().contains("Bluetooth: scanning stopped"); }, 10000);
    // The model shares the tap and the tap shares the radio, so all three references must go
    // before the bare client uses the adapter.
    model.reset();
    tap.reset();
    radio.reset();
    const double bareMedian = ok ? runBareClient(central, devices, rounds) : 0;
    if (!ok || bareMedian <= 0) state.SkipWithError("the run did not complete");
    state.counters["app_median_s"] = median(app);
    state.counters["bare_median_s"] = bareMedian;
    state.counters["ratio"] = bareMedian > 0 ? median(app) / bareMedian : 0;
    state.counters["connect_all_last_s"] = totals.empty() ? 0 : totals.back();
    // With a bare median of 2.5 s the goal is 12 + 10 = 22 s, to be compared with the last round's
    // total above.
    state.counters["goal_s"] = 12 + 4 * bareMedian;
    state.counters["print_median_s"] = median(prints);
    state.counters["error_lines"] = console.lines().filter(QStringLiteral("failed")).size();
  }
}

BENCHMARK(BM_ConnectAllOfFourThroughOneAdapter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
