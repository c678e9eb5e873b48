#pragma once
// A latest-value channel: writers replace the value, readers see the newest one and can
// wait for a change. Progress travels this way, so a slow reader never holds a writer up.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/cancel.h"

namespace qm::platform {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void send(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
      ++version_;
    }
    cv_.notify_all();
  }

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

  // Waits until the version moves past `seen` (or the token is cancelled); returns the
  // new value and updates `seen`, or nullopt when cancelled.
  std::optional<T> changed(std::uint64_t& seen, const CancellationToken& cancel) const {
    std::unique_lock lock(mu_);
    if (!cancel.wait(lock, cv_, [&] { return version_ != seen; })) return std::nullopt;
    seen = version_;
    return value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace qm::platform
