#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <utility>

// The console and the top-level error handler.
//
// Notes for implementers:
// - Every entry from the event loop into application code (BLE service
//   callbacks, timer callbacks, widget handlers, coroutine bodies) runs inside
//   `guarded`, so an error ends only the event that raised it.
// - The handler prints the error's own text as one line: no prefix, no trace.
// - Log lines and error lines share one sink and are flushed line by line, so
//   the console shows them in the order they happened.
// - Every line has its control characters escaped: text from the radio must
//   never split one event into several lines or forge another line.
namespace platform {

using LineSink = std::function<void(const QString& line)>;

// Replaces the console sink (stdout when none is set); returns the previous one.
LineSink setConsoleSink(LineSink sink);

// Escapes control characters (\n, \r, \t, ESC, other C0 and DEL) as visible text.
QString escapeControl(const QString& text);

void logLine(const QString& line);

// The top-level error handler.
void reportError(const QString& text);
void reportException(const std::exception_ptr& error) noexcept;

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    reportException(std::current_exception());
  }
}

}  // namespace platform
