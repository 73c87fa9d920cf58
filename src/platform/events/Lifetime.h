#pragma once

#include <memory>
#include <utility>

namespace platform {

// What an owner holds so that a callback or a wait that may outlive it can
// tell whether it is still there: the owner keeps a Lifetime as a member, a
// callback keeps a Watcher of it (or is wrapped by `guard`) and does nothing
// once the owner has gone, whatever the order in which the owner's parts are
// destroyed. `renew` ends every watcher given out so far, for a wait that a
// later one replaces.
class Lifetime {
 public:
  class Watcher {
   public:
    Watcher() = default;
    explicit operator bool() const { return !token_.expired(); }

   private:
    friend class Lifetime;
    explicit Watcher(std::weak_ptr<const char> token) : token_(std::move(token)) {}
    std::weak_ptr<const char> token_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Watcher watch() const { return Watcher(token_); }
  void renew() { token_ = std::make_shared<const char>(); }

  // `f`, called only while this lives (and has not been renewed since).
  template <typename F>
  auto guard(F f) const {
    return [watcher = watch(), f = std::move(f)](const auto&... args) {
      if (watcher) f(args...);
    };
  }

 private:
  std::shared_ptr<const char> token_ = std::make_shared<const char>();
};

}  // namespace platform
