// How long the event loop of the window can stall while bluetoothd answers
// slowly: scan, connect eight devices, enable indications, receive them and
// write to every device, with every answer of bluetoothd to these calls
// delayed by 2 s (the simulated bluetoothd answers one call at a time, as a
// busy daemon does). Reports the longest gap between two turns of the loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "VirtualClock.h"
#include "platform/ble/bluez/BluezBleCentral.h"
#include "platform/time/QtClock.h"

namespace {

const QString service = QStringLiteral("49535343-fe7d-4ae5-8fa9-9fafd205e455");
const QString characteristic = QStringLiteral("49535343-1e4d-4bd9-ba61-23c647249616");

// Measures the gaps between turns of the event loop, except while the
// benchmark itself talks to the simulated bluetoothd (that blocks on purpose).
class StallMeter {
 public:
  StallMeter() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    clock_.start();
  }
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    last_ = clock_.nsecsElapsed();
  }
  double longestMs() const { return static_cast<double>(longest_) / 1e6; }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    if (!paused_ && last_ > 0) longest_ = std::max(longest_, now - last_);
    last_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
  bool paused_ = false;
};

bool pumpUntil(const std::function<bool()>& done, int seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

void BM_LoopStallWithSlowBluetoothd(benchmark::State& state) {
  for (auto _ : state) {
    BluezHarness harness;
    QStringList ids;
    for (int i = 1; i <= 8; ++i) {
      ids << QStringLiteral("C4:7F:51:0A:12:%1").arg(i, 2, 10, QLatin1Char('0'));
      harness.command("device " + ids.back() + " Kavrel-" + QString::number(i));
    }
    harness.command("delay 2");
    ConsoleCapture console;
    platform::QtClock clock;
    platform::ScopedClock installed{clock};
    auto radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{
        .connectTimeout = std::chrono::seconds(60), .writeTimeout = std::chrono::seconds(60)});
    int connected = 0;
    int values = 0;
    radio->setConnectionHandler([&](const QString&, platform::ConnectionState s) {
      if (s == platform::ConnectionState::Connected) ++connected;
    });
    radio->setValueHandler([&](const QString&, const QString&, const QByteArray&) { ++values; });
    auto subscription = radio->scanResults().listen([](const QVariant&) {});

    StallMeter meter;
    QElapsedTimer elapsed;
    elapsed.start();
    radio->startScan();
    bool ok = pumpUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }, 30);
    for (const QString& id : ids) radio->connect(id);
    ok = ok && pumpUntil([&] { return connected == 8; }, 60);
    for (const QString& id : ids) radio->enableIndications(id, service, characteristic);
    for (const QString& id : ids) radio->writeWithResponse(id, service, characteristic, "AA55");
    // Sixteen answers of 2 s each, one after another: the loop runs meanwhile.
    pumpUntil([] { return false; }, 34);
    meter.pause();
    for (const QString& id : ids)
      harness.command("indicate " + id +
                      " aa5500080101010000000"
                      "0a4");
    meter.resume();
    ok = ok && pumpUntil([&] { return values == 8; }, 30);
    meter.pause();
    int written = 0;
    for (const QString& id : ids) written += static_cast<int>(harness.json("writes " + id).array().size());
    if (!ok || written != 8) state.SkipWithError("the run did not complete");

    state.counters["longest_stall_ms"] = meter.longestMs();
    state.counters["run_s"] = elapsed.elapsed() / 1000.0;
    state.counters["error_lines"] = console.lines().filter(QStringLiteral("failed")).size();
  }
}

BENCHMARK(BM_LoopStallWithSlowBluetoothd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
