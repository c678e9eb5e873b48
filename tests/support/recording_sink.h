#pragma once
// An event sink that records the events it is asked to emit.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/event_sink.h"

namespace qm::test {

class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Records events and cancels a run's token when the first event that `when` accepts goes
// out, on the emitting thread: the run meets the cancellation at its very next check.
class CancelWhen : public RecordingSink {
 public:
  using Pred = std::function<bool(std::string_view, const nlohmann::ordered_json&)>;
  CancelWhen(Pred when, platform::CancellationToken token)
      : when_(std::move(when)), token_(std::move(token)) {}
  // Cancels on the first event of this name.
  CancelWhen(std::string event, platform::CancellationToken token)
      : CancelWhen(
            [event](std::string_view e, const nlohmann::ordered_json&) { return e == event; },
            std::move(token)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    RecordingSink::emit(event, payload);
    if (when_(event, payload)) token_.cancel();
  }

 private:
  Pred when_;
  platform::CancellationToken token_;
};

}  // namespace qm::test
