#include "upload/service_call.h"

#include "logging/log.h"
#include "platform/text.h"

namespace qm::upload {

namespace {
// "auth.no_session" (the account of the call is signed out for good) goes through: the
// retry policy gives up on it. Any other token failure may pass and is retried.
const char* token_failure_code(const AppError& e) {
  return std::string_view(e.code()) == error::code::kAuthNoSession ? error::code::kAuthNoSession
                                                                   : error::code::kAuthUnspecified;
}
}  // namespace

Result<std::string> current_token(TokenSource& tokens) {
  auto t = tokens.current_token();
  if (!t)
    return AppError::auth(token_failure_code(t.error()), "ensure_valid_token: " + t.error().fmt());
  return t;
}

Result<std::string> force_refresh_token(TokenSource& tokens, const std::string& rejected) {
  auto t = tokens.force_refresh(rejected);
  if (!t)
    return AppError::auth(token_failure_code(t.error()), "refresh_locked: " + t.error().fmt());
  return t;
}

Result<platform::HttpResponse> ServiceCall::send(const platform::HttpRequest& req,
                                                 std::string_view context) const {
  auto r = http_->send(req);
  if (!r) return AppError::from_http_error(context, r.error());
  return std::move(r).value();
}

void ServiceCall::refresh_after_401(const std::string& sent_token, const char* endpoint) const {
  auto r = force_refresh_token(*tokens_, sent_token);
  if (!r) {
    const std::string code = *r.error().code() ? r.error().code() : "unknown";
    logging::warn(kUploadServiceTarget, "force_refresh_token failed during 401 recovery",
                  {{"error", r.error().fmt()}, {"error_code", code}, {"endpoint", endpoint}});
  }
}

Result<platform::HttpResponse> ServiceCall::attempt(platform::HttpRequest req,
                                                    const CallTexts& texts,
                                                    const std::function<void()>& on_answer) const {
  const std::string token = QM_TRY(current_token(*tokens_));
  req.bearer_token = token;
  platform::HttpResponse resp = QM_TRY(send(req, texts.send_context));
  if (on_answer) on_answer();
  if (resp.status != 401) return resp;
  const std::string endpoint_field(texts.log_endpoint.empty() ? texts.endpoint
                                                              : texts.log_endpoint);
  if (!texts.account_deleted.empty() &&
      session_reason_from_401_body(resp.body) == SessionEndReason::AccountDeleted) {
    logging::warn(kUploadServiceTarget, texts.account_deleted_log,
                  {{"status", 401},
                   {"method", std::string(texts.method)},
                   {"endpoint", endpoint_field},
                   {"error_code", "auth.user_not_found"},
                   {"body_preview", platform::first_chars(resp.body, 256)}});
    tokens_->handle_unauthorized(SessionEndReason::AccountDeleted);
    return AppError::auth(error::code::kAuthUserNotFound, std::string(texts.account_deleted));
  }
  if (!texts.unauthorized_log.empty()) {
    logging::info(kUploadServiceTarget, texts.unauthorized_log,
                  {{"status", 401},
                   {"method", std::string(texts.method)},
                   {"endpoint", endpoint_field},
                   {"error_code", "net.http_401"}});
  }
  refresh_after_401(token, texts.endpoint);
  return AppError::network(error::code::kNetHttp401, std::string(texts.unauthorized), 401,
                           texts.endpoint);
}

}  // namespace qm::upload
