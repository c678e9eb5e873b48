#include "shell/event_hub.h"

#include <algorithm>

#include "logging/log.h"
#include "platform/json.h"

namespace qm::shell {

std::shared_ptr<EventHub> EventHub::create() {
  std::shared_ptr<EventHub> hub(new EventHub());
  hub->self_ = hub;
  return hub;
}

std::string EventHub::frame(std::string_view event, const nlohmann::ordered_json& payload) {
  // An event name never carries a line break (it would end the field early).
  std::string name;
  for (char c : event)
    if (c != '\n' && c != '\r') name += c;
  // The compact JSON form has no raw line breaks, so one data line holds it.
  return "event: " + name + "\ndata: " + platform::dump_json(payload) + "\n\n";
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  const std::string f = frame(event, payload);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto& q : queues_) {
      if (q->ended) continue;
      if (q->frames.size() >= kMaxQueued) {
        q->ended = true;
        q->frames.clear();
        ++dropped;
        continue;
      }
      q->frames.push_back(f);
    }
  }
  cv_.notify_all();
  if (dropped > 0)
    logging::warn("shell", "event stream dropped: the page stopped reading",
                  {{"streams", dropped}});
}

std::unique_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto q = std::make_shared<Subscription::Queue>();
  {
    std::lock_guard lock(mu_);
    if (closed_)
      q->ended = true;
    else
      queues_.push_back(q);
  }
  return std::unique_ptr<Subscription>(new Subscription(self_.lock(), q));
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

void EventHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& q : queues_) q->ended = true;
  }
  cv_.notify_all();
}

void EventHub::unsubscribe(const Subscription::Queue* q) {
  std::lock_guard lock(mu_);
  queues_.erase(
      std::remove_if(queues_.begin(), queues_.end(), [&](const auto& p) { return p.get() == q; }),
      queues_.end());
}

EventHub::Subscription::~Subscription() {
  if (hub_) hub_->unsubscribe(q_.get());
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_->mu_);
  hub_->cv_.wait_for(lock, timeout, [&] { return q_->ended || !q_->frames.empty(); });
  if (!q_->frames.empty()) {
    std::string f = std::move(q_->frames.front());
    q_->frames.pop_front();
    return f;
  }
  if (q_->ended) return std::string();
  return std::nullopt;
}

}  // namespace qm::shell
