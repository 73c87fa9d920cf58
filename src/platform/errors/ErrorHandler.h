#pragma once

#include <QString>

#include <exception>
#include <utility>

// The top-level error handler.
//
// Notes for implementers:
// - Every entry from the event loop into application code (BLE service
//   callbacks, timer callbacks, widget handlers, coroutine bodies) runs inside
//   `guarded`, so an error ends only the event that raised it.
// - A failed request is reported in a later event: `reportLater`, with the
//   clock in platform/time.
// - The handler prints the error's own text as one console line: no prefix,
//   no trace.
namespace platform {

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
