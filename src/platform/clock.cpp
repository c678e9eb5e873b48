#include "platform/clock.h"

namespace qm::platform {

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool ManualClock::sleep_for(std::chrono::milliseconds d, const CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return false;
  std::lock_guard lock(mu_);
  auto* self = const_cast<ManualClock*>(this);
  self->wall_ += d;
  self->mono_ += d;
  slept_ += d;
  return true;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  mono_ += d;
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::chrono::milliseconds ManualClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

RandomJitter::RandomJitter() : rng_(std::random_device{}()) {}

std::uint64_t RandomJitter::upto(std::uint64_t max_ms) {
  std::lock_guard lock(mu_);
  return std::uniform_int_distribution<std::uint64_t>(0, max_ms)(rng_);
}

}  // namespace qm::platform
