#pragma once

#include <coroutine>
#include <exception>

#include "platform/errors/ErrorHandler.h"

namespace platform {

// The result type of an operation that nobody awaits: it starts at once, runs
// up to its first wait and goes on in later events. An error escaping its
// body goes to the top-level error handler instead of std::terminate.
class FireAndForget {
 public:
  struct promise_type {
    FireAndForget get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { reportException(std::current_exception()); }
  };
};

}  // namespace platform
