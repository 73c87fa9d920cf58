#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "platform/process/TerminationSignals.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include <thread>
#else
#include <csignal>
#endif

namespace {

// What an operator's Ctrl+Break in the console, or `kill` on Linux, sends.
// Wine delivers no console control event to a program in CTest
// (GenerateConsoleCtrlEvent fails there with error 12, and in a
// pseudo-terminal the program ends without its handler), so on Windows the
// handler is called as Windows calls it: on a thread of its own.
void requestTermination() {
#ifdef Q_OS_WIN
  std::thread([] { EXPECT_EQ(platform::onConsoleControl(CTRL_BREAK_EVENT), TRUE); }).join();
#else
  ASSERT_EQ(std::raise(SIGTERM), 0);
#endif
}

TEST(TerminationRequest, EndsTheEventLoopAsClosingTheWindowDoes) {
  platform::quitOnTerminationSignals();
  bool timedOut = false;
  QTimer::singleShot(0, [] { requestTermination(); });
  QTimer::singleShot(10000, [&] {
    timedOut = true;
    QCoreApplication::quit();
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(timedOut) << "the request did not end the event loop";
}

}  // namespace
