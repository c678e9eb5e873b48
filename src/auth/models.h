#pragma once
// The signed-in session record.
#include <chrono>
#include <optional>
#include <string>

namespace qm::auth {

struct TokenSession {
  std::string access_token;
  std::string refresh_token;
  std::chrono::system_clock::time_point expires_utc;
  std::string token_type = "Bearer";
  std::optional<std::string> session_id;
  std::string device_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_id;
  bool operator==(const TokenSession&) const = default;
};

}  // namespace qm::auth
