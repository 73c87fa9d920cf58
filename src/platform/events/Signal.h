#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/errors/ErrorHandler.h"

namespace platform {

// The one observer mechanism: any number of listeners, called at once and in
// order of subscription each time the signal is emitted. An error escaping a
// listener goes to the top-level handler and the other listeners still run.
template <class... Args>
class Signal {
  struct Listeners {
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void(const Args&...)>>> entries;
  };

 public:
  using Listener = std::function<void(const Args&...)>;

  // Ends the listening when destroyed or cancelled; safe to outlive its signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        listeners_ = std::exchange(other.listeners_, {});
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto listeners = listeners_.lock()) {
        std::erase_if(listeners->entries, [id = id_](const auto& entry) { return entry.first == id; });
      }
      listeners_.reset();
    }

   private:
    friend class Signal;
    Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id) : listeners_(std::move(listeners)), id_(id) {}

    std::weak_ptr<Listeners> listeners_;
    std::uint64_t id_ = 0;
  };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription listen(Listener listener) {
    const std::uint64_t id = listeners_->nextId++;
    listeners_->entries.emplace_back(id, std::move(listener));
    return Subscription(listeners_, id);
  }

  void notify(const Args&... args) const {
    // By index and by copy: a listener may subscribe or cancel while it runs.
    const std::shared_ptr<Listeners> keep = listeners_;
    for (std::size_t i = 0; i < keep->entries.size(); ++i) {
      const Listener listener = keep->entries[i].second;
      guarded([&] { listener(args...); });
    }
  }

 private:
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace platform
