#include "framework/core/ZelDateUtil.h"

#include <memory>
#include <utility>

#include "platform/time/Clock.h"

namespace {

// Resumes the waiting coroutine once; if the wait is dropped unfinished (the
// clock goes away at shutdown), destroys the frame so that what it holds is
// released instead of leaked.
class Resumption {
 public:
  explicit Resumption(std::coroutine_handle<> handle) : handle_(handle) {}
  Resumption(const Resumption&) = delete;
  Resumption& operator=(const Resumption&) = delete;
  ~Resumption() {
    if (handle_) handle_.destroy();
  }
  void resume() { std::exchange(handle_, {}).resume(); }

 private:
  std::coroutine_handle<> handle_;
};

}  // namespace

void ZelDateUtil::Delay::await_suspend(std::coroutine_handle<> waiting) const {
  platform::Clock& clock = platform::clock();  // may throw: before the frame is owned here
  auto resumption = std::make_shared<Resumption>(waiting);
  clock.singleShot(duration_, [resumption] { resumption->resume(); });
}
