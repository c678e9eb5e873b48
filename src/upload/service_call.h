#pragma once
// The one authorised call to the service for the upload clients: the token, the send,
// one forced refresh on a 401, and the retry policy with the calling source's own log
// texts. The iMessage client, and the WhatsApp, gallery and run-history clients after it,
// are written on this.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "platform/authorized_call.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "upload/retry.h"
#include "upload/token_source.h"

namespace qm::upload {

// The error text of a 401 whose body says the account is gone.
inline constexpr std::string_view kAccountDeletedText =
    "Your account has been deleted or is no longer available. Please sign in with a different "
    "account, or create a new one to continue.";

// How one endpoint names its failures and logs its 401s.
struct CallTexts {
  const char* endpoint;                    // the error's endpoint, "imessages/sync-state"
  std::string_view send_context;           // a transport failure: "<context>: <failure>"
  std::string_view unauthorized;           // the message of the 401 error handed to the policy
  std::string_view unauthorized_log = {};  // info line before the refresh; none when empty
  std::string_view method = "GET";         // that line's "method" field
  std::string_view log_endpoint = {};      // that line's "endpoint" field, else `endpoint`
  // When set, a 401 whose body says the account is gone ends the session instead of
  // refreshing: this warning line, then an "auth.user_not_found" error with this text.
  std::string_view account_deleted_log = {};
  std::string_view account_deleted = {};
};

// "Auth"/"auth.unspecified", "ensure_valid_token: " + the accounts error's text.
Result<std::string> current_token(TokenSource& tokens);
// "Auth"/"auth.unspecified", "refresh_locked: " + the accounts error's text.
Result<std::string> force_refresh_token(TokenSource& tokens, const std::string& rejected);

class ServiceCall {
 public:
  ServiceCall(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<TokenSource> tokens,
              std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Jitter> jitter)
      : http_(std::move(http)),
        tokens_(std::move(tokens)),
        clock_(std::move(clock)),
        jitter_(std::move(jitter)) {}

  // Sends; a transport failure becomes a Network error built from `context`.
  Result<platform::HttpResponse> send(const platform::HttpRequest& req,
                                      std::string_view context) const;

  // One attempt of a call retried on a timer: `req` goes with the current token. A 401
  // forces one refresh of that token (its failure only logged) and comes back as a
  // Network 401 error, which the policy retries once with the fresh token; any other
  // answer is the caller's to read. `sent_token`, when given, receives the token used.
  // `on_answer` runs once the service has answered, whatever the status.
  Result<platform::HttpResponse> attempt(platform::HttpRequest req, const CallTexts& texts,
                                         const std::function<void()>& on_answer = {}) const;

  // The forced refresh after a 401 of `endpoint`; its failure is only logged.
  void refresh_after_401(const std::string& sent_token, const char* endpoint) const;

  // Runs `attempt` under the retry policy, logging with `texts`.
  template <class T>
  Result<T> retry(const std::function<Result<T>()>& attempt, const RetryTexts& texts,
                  Sender<RetryTick>* retry_channel = nullptr) const {
    RetryContext ctx{clock_.get(), jitter_.get(), retry_channel, &texts};
    return retry_async<T>(attempt, ctx);
  }

  const std::shared_ptr<platform::HttpClient>& http() const { return http_; }
  const std::shared_ptr<TokenSource>& tokens() const { return tokens_; }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::Jitter> jitter_;
};

}  // namespace qm::upload
