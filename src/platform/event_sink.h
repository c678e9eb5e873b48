#pragma once
// Where services send their events (progress, status, session ends). The window shell
// implements it and forwards each event to the page; tests record what arrives. A
// service holds only this, never the whole shell.
#include <nlohmann/json.hpp>
#include <string_view>

namespace qm::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event; events arrive in emission order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace qm::platform
