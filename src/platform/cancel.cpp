#include "platform/cancel.h"

namespace qm::platform {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
  return state_->source.stop_requested();
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  c.state_->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::function<void()>([weak] {
        if (auto s = weak.lock()) s->source.request_stop();
      }));
  return c;
}

bool CancellationToken::sleep_for(std::chrono::milliseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const auto deadline = std::chrono::steady_clock::now() + d;
  cv.wait_until(lock, state_->source.get_token(), deadline, [] { return false; });
  return !is_cancelled();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(fn));
}

}  // namespace qm::platform
