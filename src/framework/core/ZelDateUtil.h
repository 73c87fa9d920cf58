#pragma once

#include <chrono>
#include <coroutine>

// Waits that give the event loop back.
class ZelDateUtil {
 public:
  ZelDateUtil() = delete;

  class Delay {
   public:
    explicit Delay(std::chrono::milliseconds duration) : duration_(duration) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const;
    void await_resume() const noexcept {}

   private:
    std::chrono::milliseconds duration_;
  };

  // `co_await ZelDateUtil::delay(3000)` resumes the caller on the event loop
  // once the time has passed; other events run meanwhile.
  static Delay delay(int milliseconds) { return Delay(std::chrono::milliseconds(milliseconds)); }
};
