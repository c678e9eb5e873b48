#pragma once
// Cancellation tokens: a token is cancelled once and stays cancelled; a child token is
// cancelled with its parent (or on its own). Every wait in the program takes one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qm::platform {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled when this one is (and cancellable on its own).
  CancellationToken child() const;

  // Sleeps for `d` or until cancelled; true when the full time passed.
  bool sleep_for(std::chrono::milliseconds d) const;
  // Waits on `cv` (with `lock` held) until `pred`, cancellation or the deadline.
  // Returns pred() at the end.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  std::chrono::steady_clock::time_point deadline, Pred pred) const {
    return cv.wait_until(lock, state_->source.get_token(), deadline, std::move(pred));
  }
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, state_->source.get_token(), std::move(pred));
  }

  std::stop_token stop_token() const { return state_->source.get_token(); }

  // Runs `fn` once on cancellation (at once when already cancelled). The callback is
  // removed when the returned handle is destroyed.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::stop_source source;
    // Keeps a child linked to its parent for as long as the child lives.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qm::platform
