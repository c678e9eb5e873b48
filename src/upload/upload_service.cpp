#include "upload/upload_service.h"

#include <chrono>
#include <variant>

#include "logging/log.h"

namespace qm::upload {

using platform::HttpRequest;
using platform::HttpResponse;

UploadService::UploadService(std::shared_ptr<platform::HttpClient> http, std::string api_base,
                             std::shared_ptr<TokenSource> tokens, std::shared_ptr<platform::Clock> clock,
                             std::shared_ptr<platform::Jitter> jitter)
    : http_(std::move(http)),
      base_url_(std::move(api_base)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)),
      jitter_(std::move(jitter)),
      meter_(std::make_shared<UploadMeter>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::string> UploadService::current_token() const {
  auto t = tokens_->current_token();
  if (!t) return AppError::auth(error::code::kAuthUnspecified, "ensure_valid_token: " + t.error().fmt());
  return t;
}

Result<std::string> UploadService::force_refresh_token(const std::string& rejected) const {
  auto t = tokens_->force_refresh(rejected);
  if (!t) return AppError::auth(error::code::kAuthUnspecified, "refresh_locked: " + t.error().fmt());
  return t;
}

Result<HttpResponse> UploadService::send(const HttpRequest& req, std::string_view context) const {
  auto r = http_->send(req);
  if (!r) return AppError::from_http_error(context, r.error());
  return std::move(r).value();
}

void UploadService::refresh_after_401(const std::string& sent_token, const char* endpoint) const {
  auto r = force_refresh_token(sent_token);
  if (!r) {
    const std::string code = *r.error().code() ? r.error().code() : "unknown";
    logging::warn(kUploadServiceTarget, "force_refresh_token failed during 401 recovery",
                  {{"error", r.error().fmt()}, {"error_code", code}, {"endpoint", endpoint}});
  }
}

Result<IMessageSyncState> UploadService::get_sync_state() const {
  static constexpr const char* kEndpoint = "imessages/sync-state";
  const std::string u = url("/imessages/sync-state");
  return retry<IMessageSyncState>([&]() -> Result<IMessageSyncState> {
    const std::string token = QM_TRY(current_token());
    HttpRequest req = HttpRequest::get(u);
    req.bearer_token = token;
    req.timeout = std::chrono::seconds(60);
    req.path_as_is = true;
    HttpResponse resp = QM_TRY(send(req, "iMsg sync-state send"));
    if (resp.status == 401) {
      logging::info(kUploadServiceTarget, "iMsg sync-state got 401 — forcing token refresh for retry",
                    {{"status", 401}, {"method", "GET"}, {"endpoint", kEndpoint}, {"error_code", "net.http_401"}});
      refresh_after_401(token, kEndpoint);
      return AppError::network(error::code::kNetHttp401, "iMsg sync-state HTTP 401: token expired, refreshing", 401,
                               kEndpoint);
    }
    if (resp.is_success()) {
      auto decoded = decode_sync_state_text(resp.body);
      if (!decoded) {
        // An answer that does not decode is a failed body read, like a broken transfer.
        platform::HttpFailure f;
        f.description = "error decoding response body: " + decoded.error().message;
        f.causes.push_back(platform::FailureCause{decoded.error().message, std::nullopt});
        return AppError::from_http_error("iMsg sync-state decode", f);
      }
      return std::move(decoded).value();
    }
    return AppError::network(status_code_rule(resp.status),
                             "iMsg sync-state HTTP " + std::to_string(resp.status) + ": " + first_chars(resp.body, 256),
                             resp.status, kEndpoint);
  });
}

Result<void> UploadService::mark_chat_sync_complete(const std::string& chat_id) const {
  static constexpr const char* kEndpoint = "imessages/chats/sync-complete";
  const std::string u = url("/imessages/chats/" + encode_path_segment(chat_id) + "/sync-complete");
  auto r = retry<std::monostate>([&]() -> Result<std::monostate> {
           const std::string token = QM_TRY(current_token());
           HttpRequest req;
           req.method = "POST";
           req.url = u;
           req.bearer_token = token;
           req.timeout = std::chrono::seconds(60);
           req.path_as_is = true;
           HttpResponse resp = QM_TRY(send(req, "iMsg chat sync-complete send"));
           if (resp.status == 401) {
             refresh_after_401(token, kEndpoint);
             return AppError::network(error::code::kNetHttp401,
                                      "iMsg chat sync-complete HTTP 401: token expired, refreshing", 401, kEndpoint);
           }
           if (resp.is_success()) {
             logging::info("sync_complete", "per-chat sync-complete ok — imessage chat marked complete",
                           {{"chat_id", chat_id}, {"status", resp.status}});
             return std::monostate{};
           }
           return AppError::network(
               status_code_rule(resp.status),
               "iMsg chat sync-complete HTTP " + std::to_string(resp.status) + ": " + first_chars(resp.body, 256),
               resp.status, kEndpoint);
         });
  if (!r) return std::move(r).error();
  return {};
}

std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    const bool keep = !only_dots && c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != '%' &&
                      c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}' && c != '\\' &&
                      c != '^' && c != '|' && c != '[' && c != ']';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q.push_back('&');
    q += enc(k);
    q.push_back('=');
    q += enc(v);
  }
  return q;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace qm::upload
