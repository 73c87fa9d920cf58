/*
 * Turns a radio service's callbacks into vectors that a test can poll. One helper spins the Qt
 * event loop until a condition holds, the recorder's three lambdas append what the radio delivers,
 * and the counting methods search it. The lambdas hold this, so the recorder must stay alive while
 * the radio can still call them.
 */
#include "RadioRecorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

bool waitUntil(const std::function<bool()>& condition, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    // The condition is tested before the clock, so one that already holds succeeds even with ms at
    // 0.
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void runFor(int ms) {
  waitUntil([] { return false; }, ms);
}

void RadioRecorder::listen(platform::BleCentral& radio) {
  subscription = radio.scanResults().listen([this](const QVariant& r) { results.push_back(r.toMap()); });
  radio.setConnectionHandler([this](const QString& id, platform::ConnectionState s) { events.emplace_back(id, s); });
  radio.setValueHandler(
      [this](const QString& id, const QString& chr, const QByteArray& v) { values.emplace_back(id, chr, v); });
}

long RadioRecorder::eventsFor(const QString& id, platform::ConnectionState state) const {
  return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == id && e.second == state; });
}

bool RadioRecorder::eventFor(const QString& id, platform::ConnectionState state) const {
  return eventsFor(id, state) > 0;
}
