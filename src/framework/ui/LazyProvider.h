#pragma once

#include <functional>
#include <memory>

// Offers one instance to everything below a root view, built on the first request.
template <class T>
class LazyProvider {
 public:
  explicit LazyProvider(std::function<std::unique_ptr<T>()> create) : create_(std::move(create)) {}

  T& get() {
    if (!instance_) instance_ = create_();
    return *instance_;
  }

 private:
  std::function<std::unique_ptr<T>()> create_;
  std::unique_ptr<T> instance_;
};
