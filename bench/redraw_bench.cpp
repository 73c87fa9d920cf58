// One redraw of both panels against the length of the two lists, offscreen.
// Rows are built lazily, so the cost should follow the rows in view only.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "FakeBleCentral.h"
#include "MainView.h"
#include "VirtualClock.h"
#include "view/HomeView.h"
#include "view/home/ConnectDeviceView.h"
#include "view/home/ScanDeviceView.h"

namespace {

void BM_RedrawBothPanels(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  platform::VirtualClock clock;
  platform::ScopedClock installed(clock);
  auto ble = std::make_shared<FakeBleCentral>();
  MainView view([ble] { return ble; });
  view.resize(1280, 720);
  view.show();
  DeviceModel& model = view.model();
  for (int i = 0; i < devices; ++i) {
    const QString id = QString::number(i);
    ble->advertise(QStringLiteral("Kavrel %1").arg(i), id, -40 - i % 50);
    model.addConnectDevice(model.scanDevices().back());
    if (i % 3 == 0) ble->connectionEvent(id, platform::ConnectionState::Connected);
  }
  HomeView* home = view.frame()->home();
  QApplication::processEvents();

  const bool paint = state.range(1) != 0;
  for (auto _ : state) {
    home->scanView()->redraw();
    home->connectView()->redraw();
    if (paint) benchmark::DoNotOptimize(view.grab());  // render the whole window too
  }
  state.counters["devices"] = devices;
}

BENCHMARK(BM_RedrawBothPanels)
    ->ArgNames({"devices", "paint"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
