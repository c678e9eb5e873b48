#pragma once
// Injected time and randomness, so back-offs, expiry and caches run in virtual time in tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "platform/cancel.h"

namespace qm::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Sleeps in this clock's time; false when cancelled first.
  virtual bool sleep_for(std::chrono::milliseconds d, const CancellationToken& cancel) const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  bool sleep_for(std::chrono::milliseconds d, const CancellationToken& cancel) const override {
    return cancel.sleep_for(d);
  }
};

// The process's real clock.
std::shared_ptr<Clock> system_clock();

// Whole milliseconds since `t` on the steady clock, for the timings in log lines.
inline std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// A clock that only moves when told to; sleeps advance it instantly.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  bool sleep_for(std::chrono::milliseconds d, const CancellationToken& cancel) const override;
  void advance(std::chrono::milliseconds d);
  void set(std::chrono::system_clock::time_point t);
  // Total time spent in sleep_for so far.
  std::chrono::milliseconds slept() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  mutable std::chrono::milliseconds slept_{0};
};

// Source of random jitter in [0, max_ms].
class Jitter {
 public:
  virtual ~Jitter() = default;
  virtual std::uint64_t upto(std::uint64_t max_ms) = 0;
};

class RandomJitter final : public Jitter {
 public:
  RandomJitter();
  std::uint64_t upto(std::uint64_t max_ms) override;

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

class FixedJitter final : public Jitter {
 public:
  explicit FixedJitter(std::uint64_t value) : value_(value) {}
  std::uint64_t upto(std::uint64_t max_ms) override { return value_ < max_ms ? value_ : max_ms; }

 private:
  std::uint64_t value_;
};

}  // namespace qm::platform
