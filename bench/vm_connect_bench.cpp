// Inside the test VM (tests/vm/suite.sh ... connect-times): the time of a
// connect against the real bluetoothd, from the request reaching bluetoothd
// to "connected" reported with indications on, over five connects, with the
// scan running as the state check keeps it; beside a bare D-Bus client's
// Connect, ServicesResolved and StartNotify with discovery stopped
// (bench/bare_connect.py). Prints both medians and their ratio.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "RadioRecorder.h"
#include "VirtualClock.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezBleCentral.h"
#include "platform/time/QtClock.h"

namespace {

constexpr int connects = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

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
    radio->setConnectionHandler([&](const QString&, platform::ConnectionState s) {
      (s == platform::ConnectionState::Connected ? connected : disconnected)++;
    });
    auto subscription = radio->scanResults().listen(
        [&](const QVariant& r) { heard = heard || r.toMap().value("deviceId").toString() == device; });
    radio->startScan();
    bool ok = waitUntil([&] { return heard; }, 60000);
    std::vector<double> app;
    for (int i = 0; ok && i < connects; ++i) {
      QElapsedTimer took;
      took.start();
      radio->connect(device);
      ok = waitUntil([&] { return connected == i + 1; }, 60000);
      radio->enableIndications(device, platform::kavrelServiceUuid, platform::kavrelCharacteristicUuid);
      ok = ok && waitUntil([&] { return harness.command("notifying " + device) == "true"; }, 30000);
      app.push_back(took.elapsed() / 1000.0);
      std::cout << "application, connect " << i + 1 << ": " << app.back() << " s\n";
      radio->disconnect(device);
      ok = ok && waitUntil([&] { return disconnected == i + 1; }, 30000);
      runFor(1000);
    }
    radio->stopScan();
    waitUntil([&] { return console.lines().contains("Bluetooth: scanning stopped"); }, 10000);
    radio.reset();

    QProcess bare;
    bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bare.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KAVREL_BARE_CONNECT), central, device, QString::number(connects)});
    ok = ok && bare.waitForFinished(300000) && bare.exitCode() == 0;
    double bareMedian = 0;
    for (const QString& line : QString::fromUtf8(bare.readAllStandardOutput()).split('\n')) {
      if (line.startsWith("median ")) bareMedian = line.mid(7).toDouble();
      if (!line.isEmpty()) std::cout << line.toStdString() << "\n";
    }
    if (!ok || bareMedian <= 0) state.SkipWithError("the run did not complete");
    state.counters["app_median_s"] = median(app);
    state.counters["bare_median_s"] = bareMedian;
    state.counters["ratio"] = bareMedian > 0 ? median(app) / bareMedian : 0;
    state.counters["error_lines"] = console.lines().filter(QStringLiteral("failed")).size();
  }
}

BENCHMARK(BM_ConnectBesideABareClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
