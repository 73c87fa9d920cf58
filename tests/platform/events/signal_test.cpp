// Signal, the one observer mechanism, and the scan feed built on it.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

TEST_F(PlatformTest, ErrorOnTheScanFeedIsPrintedAndListenersStay) {
  FakeBleCentral ble;
  int results = 0;
  auto subscription = ble.scanResults().listen([&](const QVariant&) { ++results; });
  ble.scanError("adapter hiccup");
  ble.advertise("Kavrel", "A");
  EXPECT_EQ(console.lines(), QStringList({"adapter hiccup"}));
  EXPECT_EQ(results, 1);
}

TEST_F(PlatformTest, SignalSurvivesListenersThatFailOrLeaveAndSubscriptionsThatOutliveIt) {
  QStringList trace;
  platform::Signal<int>::Subscription late;
  {
    platform::Signal<int> signal;
    platform::Signal<int>::Subscription second;
    auto first = signal.listen([&](int n) {
      trace << QString("first %1").arg(n);
      second.cancel();  // a listener may end another's listening while the signal runs
    });
    second = signal.listen([&](int n) { trace << QString("second %1").arg(n); });
    auto failing = signal.listen([](int) { throw std::runtime_error("listener failed"); });
    late = signal.listen([&](int n) { trace << QString("last %1").arg(n); });

    signal.notify(1);
    EXPECT_EQ(trace, QStringList({"first 1", "last 1"}));
    EXPECT_EQ(console.lines(), QStringList({"listener failed"})) << "the others still ran";
  }
  late.cancel();  // its signal is gone: nothing to do, nothing to crash
}

}  // namespace
