/*
 * Hands scan results, connection events and values to their receivers, each call inside guarded.
 * ScanFeed keeps listeners under increasing ids, and a Subscription uses its id to remove its
 * listener again. Connection events and values go to one handler each and are dropped while that
 * slot is empty.
 */
#include "platform/BleCentral.h"

#include <algorithm>

#include "platform/Console.h"

namespace platform {

ScanFeed::Subscription& ScanFeed::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Without this, the listener held so far would stay registered with no handle left to remove
    // it.
    cancel();
    alive_ = std::exchange(other.alive_, {});
    feed_ = std::exchange(other.feed_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ScanFeed::Subscription::cancel() {
  // feed_ is a plain pointer, so alive_ must show that the feed still exists before it is used.
  if (feed_ && !alive_.expired()) feed_->remove(id_);
  feed_ = nullptr;
  alive_.reset();
}

ScanFeed::Subscription ScanFeed::listen(Listener listener) {
  const std::uint64_t id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  return Subscription(alive_, this, id);
}

void ScanFeed::remove(std::uint64_t id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void ScanFeed::add(const QVariant& result) {
  // By index and by copy: a listener may subscribe or cancel while it runs.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    const Listener listener = listeners_[i].second;
    // Guarded one by one, so a listener that throws does not keep the result from the others.
    guarded([&] { listener(result); });
  }
}

void ScanFeed::addError(const std::exception_ptr& error) { reportException(error); }

void BleCentralBase::deliverConnection(const QString& deviceId, ConnectionState state) {
  // A copy: the handler may replace its own slot while it runs.
  if (const ConnectionHandler handler = connectionHandler_) guarded([&] { handler(deviceId, state); });
}

void BleCentralBase::deliverValue(const QString& deviceId, const QString& characteristicId,
                                  const QByteArray& value) {
  if (const ValueHandler handler = valueHandler_) {
    guarded([&] { handler(deviceId, characteristicId, value); });
  }
}

}  // namespace platform
