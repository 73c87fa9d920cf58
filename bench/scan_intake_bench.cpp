// Scan results per second through the scan intake, against the size of the
// scan list and of the connection list. Every result is for a device that is
// already listed (the steady state of a running scan); a share of them hit a
// device of the connection list and run its presence update.
#include <benchmark/benchmark.h>

#include "FakeBleCentral.h"
#include "VirtualClock.h"
#include "model/DeviceModel.h"

namespace {

QString idOf(int i) { return QStringLiteral("00:11:22:%1").arg(i, 6, 16, QLatin1Char('0')); }

void BM_ScanIntake(benchmark::State& state) {
  const int listed = static_cast<int>(state.range(0));
  const int connectListed = static_cast<int>(state.range(1));

  platform::VirtualClock clock;
  platform::ScopedClock installed(clock);
  auto ble = std::make_shared<FakeBleCentral>();
  DeviceModel model(ble);
  int changes = 0;
  auto token = model.addListener([&] { ++changes; });

  for (int i = 0; i < listed; ++i) ble->advertise(QStringLiteral("Kavrel %1").arg(i), idOf(i));
  for (int i = 0; i < connectListed; ++i) model.addConnectDevice(model.scanDevices()[static_cast<std::size_t>(i)]);

  // Results prepared up front: the benchmark measures the intake, not the radio.
  std::vector<QVariant> results;
  const int distinct = std::min(listed, 4096);
  results.reserve(static_cast<std::size_t>(distinct));
  for (int i = 0; i < distinct; ++i) {
    const int device = static_cast<int>((static_cast<long long>(i) * 7919) % listed);
    results.emplace_back(QVariantMap{
        {"name", QStringLiteral("Kavrel %1").arg(device)}, {"deviceId", idOf(device)}, {"rssi", -40 - (i % 50)}});
  }

  std::size_t next = 0;
  for (auto _ : state) {
    ble->scanResult(results[next]);
    if (++next == results.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(changes);
}

BENCHMARK(BM_ScanIntake)
    ->ArgNames({"scanList", "connectList"})
    ->Args({10, 10})
    ->Args({1000, 10})
    ->Args({1000, 1000})
    ->Args({100000, 10})
    ->Args({100000, 1000});

}  // namespace
