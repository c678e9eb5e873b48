#pragma once
// The signed-in session record and the answers of the service's account endpoints.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/json.h"
#include "platform/time.h"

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
static_assert(std::is_same_v<std::chrono::system_clock::time_point, platform::UtcTime>,
              "session expiry and RFC 3339 instants share one nanosecond type");

// The keychain form: one compact object with the eight keys in declaration order,
// absent values as null, the expiry in UTC with "Z" and 0, 3, 6 or 9 fraction digits.
std::string session_to_json(const TokenSession& s);
// Strict reading of the keychain form; the error text names the offending key.
// "token_type" missing reads as "Bearer"; unknown keys are ignored.
platform::Expected<TokenSession, std::string> session_from_json(std::string_view text);
// What the web interface sees: the keychain form without "access_token" and
// "refresh_token".
platform::Json session_public_json(const TokenSession& s);

// Answer of "v2/users/login". Every field optional; other keys ignored.
struct LoginResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> session_id;
  std::optional<std::string> device_id;
};
platform::Expected<LoginResponse, std::string> parse_login_response(std::string_view body);

// Answer of "v2/users/refresh". Every field optional; other keys ignored.
struct RefreshResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> session_id;
};
platform::Expected<RefreshResponse, std::string> parse_refresh_response(std::string_view body);

// What the service holds for one source of the user.
struct ExternalSourceExtraData {
  std::optional<std::int32_t> last_imsg_id;
  std::optional<std::int32_t> last_msg_id;
  std::optional<std::int32_t> first_imsg_id;
  std::optional<std::int32_t> first_msg_id;
  std::optional<platform::Json> last_wamsg_id;   // any JSON value but null
  std::optional<platform::Json> first_wamsg_id;  // any JSON value but null
  std::optional<bool> sync_complete;
  std::optional<bool> historical_sync_complete;
};

struct ExternalSource {
  std::optional<std::string> user_id;
  std::optional<std::string> source_name;  // "imessages", "whatsapp"
  std::optional<std::string> status;
  std::optional<ExternalSourceExtraData> extra_data;
};

// Answer of "users/profile". `raw` is the whole object as received, every key in its
// order, including keys not parsed here.
struct UserProfileResponse {
  std::optional<std::string> id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> onboarding_step;
  bool is_active = false;  // absent: false; null rejects the answer
  std::optional<std::string> tz_name;
  std::optional<platform::UtcTime> created_at;
  std::optional<platform::Json> privacy_consent;
  std::optional<std::vector<ExternalSource>> external_sources;
  platform::Json raw;

  // The source named `name` ("imessages", "whatsapp"), if the service listed it.
  const ExternalSource* source(std::string_view name) const;
};

// Reads a parsed JSON value as a profile; a value that is not an object, or a field
// of the wrong type, fails with a text naming it.
platform::Expected<UserProfileResponse, std::string> parse_user_profile(
    const platform::Json& value);

}  // namespace qm::auth
