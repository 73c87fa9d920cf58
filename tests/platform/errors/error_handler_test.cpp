// The top-level error handler: one line per escaping error, and the loop goes on.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

// The text is taken by value because the coroutine goes on after the caller's full expression has
// ended; a reference to the temporary string would dangle by the time of the throw.
platform::FireAndForget waitThenThrow(int ms, std::string text) {
  co_await ZelDateUtil::delay(ms);
  throw std::runtime_error(text);
}

TEST_F(PlatformTest, EachEscapingErrorPrintsOneLineAndTheLoopGoesOn) {
  FakeBleCentral ble;
  int later = 0;

  clock.singleShot(10ms, [] { throw std::runtime_error("timer failed"); });
  clock.singleShot(10ms, [&] { ++later; });

  ble.setConnectionHandler(
      [](const QString& id, ConnectionState) { throw std::runtime_error("handler " + id.toStdString()); });
  waitThenThrow(20, "coroutine failed");
  ble.setFailing(FakeBleCentral::Kind::Write, true);
  ble.writeWithResponse("dev", "svc", "chr", "x");
  EXPECT_TRUE(console.lines().isEmpty()) << "a failing request reports later, not at once";

  clock.advance(10ms);
  ble.connectionEvent("A", ConnectionState::Connected);
  clock.advance(10ms);

  // The order is that of the clock, not of the calls: the write and the timer report by 10 ms, the
  // handler runs between the two advances, and the coroutine, though started before the write, is
  // due at 20 ms.
  EXPECT_EQ(console.lines(), QStringList({"write dev failed", "timer failed", "handler A", "coroutine failed"}));
  EXPECT_EQ(later, 1);
}

// A Qt event handler that no guarded scope wraps: the application object is
// the last net, and the events after it are delivered.
TEST(GuardedApplication, ErrorEscapingAQtEventHandlerIsOneLineAndTheLoopGoesOn) {
  ASSERT_NE(dynamic_cast<platform::GuardedApplication*>(QCoreApplication::instance()), nullptr)
      << "the tests run under the application's own object";
  ConsoleCapture console;
  class Throwing : public QObject {
   public:
    int seen = 0;
    bool event(QEvent* event) override {
      if (event->type() != QEvent::User) return QObject::event(event);
      // Only the first event throws, so a count of 2 shows that the second was still delivered.
      if (++seen == 1) throw std::runtime_error("handler failed");
      return true;
    }
  } receiver;
  // The queue owns posted events and deletes them, so they must come from new.
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  QCoreApplication::sendPostedEvents(&receiver, QEvent::User);
  EXPECT_EQ(console.lines(), QStringList{"handler failed"});
  EXPECT_EQ(receiver.seen, 2);
}

}  // namespace
