#pragma once
// An event sink that records the events it is asked to emit.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace qm::test
