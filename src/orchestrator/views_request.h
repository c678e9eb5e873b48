#pragma once
// The one-shot authorised request of the run-history client and the sync-summary view:
// the current token, one send, and on a 401 an info line, one forced refresh and one
// more send; a second 401 is reported to the accounts service and then read like any
// other answer. No retry beyond that.
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "platform/http_client.h"
#include "upload/token_source.h"

namespace qm::orchestrator {

struct OnceTexts {
  std::string_view log_target;  // the info line's target
  std::string_view got_401;     // "<what> got 401 — forcing token refresh for retry"
  const char* endpoint;         // the info line's "endpoint" field
};

using SendWithToken = std::function<Result<platform::HttpResponse>(const std::string& token)>;

// Token failures: Auth "ensure_valid_token: …"; refresh failures: Auth
// "refresh_locked: …"; a transport failure: whatever `send` made of it.
Result<platform::HttpResponse> send_with_one_refresh(upload::TokenSource& tokens,
                                                     const SendWithToken& send,
                                                     const OnceTexts& texts);

// Network error "<what> HTTP <status>: <first 256 characters of the body>", the code
// by status, the status and the endpoint.
AppError http_status_error(std::string_view what, const platform::HttpResponse& response,
                           const char* endpoint);

// The Network error of a 2xx answer whose body does not decode, for `context`.
AppError decode_error(std::string_view context, const platform::HttpResponse& response,
                      std::string_view what);

// The service's API base URL without any trailing "/", followed by `path`.
std::string service_url(std::string_view api_base, std::string_view path);

}  // namespace qm::orchestrator
