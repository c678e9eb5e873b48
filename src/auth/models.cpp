#include "auth/models.h"

namespace qm::auth {
namespace {

using platform::Json;
using platform::Unexpected;

template <class T>
using Parsed = platform::Expected<T, std::string>;

// The JSON reader quotes the last bytes it read when the syntax breaks; in a session
// or a token answer those bytes may be part of a token, so the quote is cut off.
std::string without_excerpt(std::string message) {
  const auto at = message.find("; last read");
  if (at != std::string::npos) message.erase(at);
  return message;
}

Parsed<Json> parse_object(std::string_view text) {
  auto v = platform::parse_json_strict(text);
  if (!v) return Unexpected{without_excerpt(v.error().message)};
  if (auto ok = platform::expect_object(*v, "answer"); !ok) return Unexpected{ok.error().message};
  return std::move(*v);
}

template <class T>
Parsed<T> field(platform::JsonResult<T> r) {
  if (!r) return Unexpected{std::move(r.error().message)};
  return std::move(*r);
}

#define QM_FIELD(expr) QM_TRY(field(expr))

// A JSON value that may be anything but null (null and absence both mean none).
std::optional<Json> any_value(const Json& obj, std::string_view key) {
  const Json* v = platform::json_find(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

Parsed<std::optional<platform::UtcTime>> optional_time(const Json& obj, std::string_view key) {
  auto text = QM_FIELD(platform::optional_string(obj, key));
  if (!text) return std::optional<platform::UtcTime>{};
  auto t = platform::parse_rfc3339(*text);
  if (!t) return Unexpected{std::string(key) + ": " + t.error().message};
  return std::optional<platform::UtcTime>{*t};
}

Parsed<ExternalSourceExtraData> parse_extra(const Json& obj) {
  ExternalSourceExtraData e;
  e.last_imsg_id = QM_FIELD(platform::optional_int<std::int32_t>(obj, "last_imsg_id"));
  e.last_msg_id = QM_FIELD(platform::optional_int<std::int32_t>(obj, "last_msg_id"));
  e.first_imsg_id = QM_FIELD(platform::optional_int<std::int32_t>(obj, "first_imsg_id"));
  e.first_msg_id = QM_FIELD(platform::optional_int<std::int32_t>(obj, "first_msg_id"));
  e.last_wamsg_id = any_value(obj, "last_wamsg_id");
  e.first_wamsg_id = any_value(obj, "first_wamsg_id");
  e.sync_complete = QM_FIELD(platform::optional_bool(obj, "sync_complete"));
  e.historical_sync_complete = QM_FIELD(platform::optional_bool(obj, "historical_sync_complete"));
  return e;
}

Parsed<ExternalSource> parse_source(const Json& obj) {
  if (auto ok = platform::expect_object(obj, "external_sources item"); !ok)
    return Unexpected{ok.error().message};
  ExternalSource s;
  s.user_id = QM_FIELD(platform::optional_string(obj, "user_id"));
  s.source_name = QM_FIELD(platform::optional_string(obj, "source_name"));
  s.status = QM_FIELD(platform::optional_string(obj, "status"));
  const Json* extra = QM_FIELD(platform::optional_object(obj, "extra_data"));
  if (extra != nullptr) s.extra_data = QM_TRY(parse_extra(*extra));
  return s;
}

}  // namespace

std::string session_to_json(const TokenSession& s) {
  Json j = Json::object();
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  j["expires_utc"] = platform::format_rfc3339_utc(s.expires_utc, platform::FractionDigits::Auto);
  j["token_type"] = s.token_type;
  j["session_id"] = s.session_id ? Json(*s.session_id) : Json(nullptr);
  j["device_id"] = s.device_id;
  j["user_name"] = s.user_name ? Json(*s.user_name) : Json(nullptr);
  j["user_id"] = s.user_id ? Json(*s.user_id) : Json(nullptr);
  return platform::dump_json(j);
}

platform::Json session_public_json(const TokenSession& s) {
  Json j = Json::object();
  j["expires_utc"] = platform::format_rfc3339_utc(s.expires_utc, platform::FractionDigits::Auto);
  j["token_type"] = s.token_type;
  j["session_id"] = s.session_id ? Json(*s.session_id) : Json(nullptr);
  j["device_id"] = s.device_id;
  j["user_name"] = s.user_name ? Json(*s.user_name) : Json(nullptr);
  j["user_id"] = s.user_id ? Json(*s.user_id) : Json(nullptr);
  return j;
}

platform::Expected<TokenSession, std::string> session_from_json(std::string_view text) {
  const Json obj = QM_TRY(parse_object(text));
  TokenSession s;
  s.access_token = QM_FIELD(platform::require_string(obj, "access_token"));
  s.refresh_token = QM_FIELD(platform::require_string(obj, "refresh_token"));
  const std::string expires = QM_FIELD(platform::require_string(obj, "expires_utc"));
  auto t = platform::parse_rfc3339(expires);
  if (!t) return Unexpected{"expires_utc: " + t.error().message};
  s.expires_utc = *t;
  if (platform::json_find(obj, "token_type") != nullptr) {
    s.token_type = QM_FIELD(platform::require_string(obj, "token_type"));
  } else {
    s.token_type = "Bearer";
  }
  s.session_id = QM_FIELD(platform::optional_string(obj, "session_id"));
  s.device_id = QM_FIELD(platform::require_string(obj, "device_id"));
  s.user_name = QM_FIELD(platform::optional_string(obj, "user_name"));
  s.user_id = QM_FIELD(platform::optional_string(obj, "user_id"));
  return s;
}

platform::Expected<LoginResponse, std::string> parse_login_response(std::string_view body) {
  const Json obj = QM_TRY(parse_object(body));
  LoginResponse r;
  r.access_token = QM_FIELD(platform::optional_string(obj, "access_token"));
  r.refresh_token = QM_FIELD(platform::optional_string(obj, "refresh_token"));
  r.token_type = QM_FIELD(platform::optional_string(obj, "token_type"));
  r.expires_in = QM_FIELD(platform::optional_int<std::int64_t>(obj, "expires_in"));
  r.session_id = QM_FIELD(platform::optional_string(obj, "session_id"));
  r.device_id = QM_FIELD(platform::optional_string(obj, "device_id"));
  return r;
}

platform::Expected<RefreshResponse, std::string> parse_refresh_response(std::string_view body) {
  const Json obj = QM_TRY(parse_object(body));
  RefreshResponse r;
  r.access_token = QM_FIELD(platform::optional_string(obj, "access_token"));
  r.refresh_token = QM_FIELD(platform::optional_string(obj, "refresh_token"));
  r.token_type = QM_FIELD(platform::optional_string(obj, "token_type"));
  r.expires_in = QM_FIELD(platform::optional_int<std::int64_t>(obj, "expires_in"));
  r.session_id = QM_FIELD(platform::optional_string(obj, "session_id"));
  return r;
}

platform::Expected<UserProfileResponse, std::string> parse_user_profile(const platform::Json& obj) {
  if (auto ok = platform::expect_object(obj, "profile"); !ok) return Unexpected{ok.error().message};
  UserProfileResponse p;
  p.id = QM_FIELD(platform::optional_string(obj, "id"));
  p.first_name = QM_FIELD(platform::optional_string(obj, "first_name"));
  p.last_name = QM_FIELD(platform::optional_string(obj, "last_name"));
  p.email = QM_FIELD(platform::optional_string(obj, "email"));
  p.onboarding_step = QM_FIELD(platform::optional_string(obj, "onboarding_step"));
  if (platform::json_find(obj, "is_active") != nullptr) {
    p.is_active = QM_FIELD(platform::require_bool(obj, "is_active"));
  }
  p.tz_name = QM_FIELD(platform::optional_string(obj, "tz_name"));
  p.created_at = QM_TRY(optional_time(obj, "created_at"));
  p.privacy_consent = any_value(obj, "privacy_consent");
  const Json* sources = QM_FIELD(platform::optional_array(obj, "external_sources"));
  if (sources != nullptr) {
    std::vector<ExternalSource> list;
    list.reserve(sources->size());
    for (const Json& item : *sources) list.push_back(QM_TRY(parse_source(item)));
    p.external_sources = std::move(list);
  }
  p.raw = obj;
  return p;
}

const ExternalSource* UserProfileResponse::source(std::string_view name) const {
  if (!external_sources) return nullptr;
  for (const auto& s : *external_sources) {
    if (s.source_name && *s.source_name == name) return &s;
  }
  return nullptr;
}

}  // namespace qm::auth
