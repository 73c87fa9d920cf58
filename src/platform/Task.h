#pragma once

#include <coroutine>
#include <exception>

#include "platform/Console.h"

namespace platform {

// A fire-and-forget operation: it starts at once, runs up to its first wait
// and goes on in later events. Nobody awaits it, so an error escaping its
// body goes to the top-level error handler instead of std::terminate.
class Task {
 public:
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { reportException(std::current_exception()); }
  };
};

}  // namespace platform
