#pragma once
// Fans events out to every connected page. Each subscriber has its own queue, filled
// under one lock, so every page sees the events in emission order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

class EventHub {
 public:
  // A subscriber whose queue grows beyond this is dropped (its stream ends and the
  // page reconnects) rather than holding memory without bound.
  static constexpr std::size_t kMaxQueued = 10000;

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Waits up to `timeout` for the next event frame ("event: ...\ndata: ...\n\n").
    // nullopt on time-out; an empty string when the stream must end (hub closed or
    // the subscriber fell too far behind).
    std::optional<std::string> next(std::chrono::milliseconds timeout);

   private:
    friend class EventHub;
    struct Queue {
      std::deque<std::string> frames;
      bool ended = false;
    };
    Subscription(std::shared_ptr<EventHub> hub, std::shared_ptr<Queue> q)
        : hub_(std::move(hub)), q_(std::move(q)) {}
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<Queue> q_;
  };

  static std::shared_ptr<EventHub> create();

  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  std::unique_ptr<Subscription> subscribe();
  std::size_t subscribers() const;
  // Ends every stream; later subscriptions end at once.
  void close();

  // The server-sent-event frame of one event.
  static std::string frame(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  EventHub() = default;
  void unsubscribe(const Subscription::Queue* q);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscription::Queue>> queues_;
  bool closed_ = false;
  std::weak_ptr<EventHub> self_;
};

}  // namespace qm::shell
