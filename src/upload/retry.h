#pragma once
// The retry policy of the service calls that are retried on a timer (message store,
// sync state, completion): at most 3 retries after 500, 1000 and 2000 ms, each plus 0
// to 500 ms of jitter; permanent refusals give up at once, and a 401 is retried once
// after a forced token refresh.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "logging/log.h"
#include "platform/clock.h"
#include "upload/channel.h"

namespace qm::upload {

inline constexpr std::uint32_t kMaxRetries = 3;
inline constexpr std::uint64_t kMaxJitterMs = 500;
inline constexpr const char* kUploadServiceTarget = "src/upload/upload_service";

// Base wait before retry number k + 1 (k retries made so far).
std::chrono::milliseconds retry_base_wait(std::uint32_t k);

// True only for a Network error that is an HTTP 401: by status, by code, by "HTTP 401"
// in its message or "unauthorized" in any case.
bool is_unauthorized_err(const AppError& e);

enum class RetryDecision {
  Retry,
  BailUnauthorizedAgain,  // 401 after a 401 was already retried in this call
  BailEndpointMissing,    // 404 / 410
  BailAccountDeleted,     // "auth.user_not_found"
  BailRangeRejected,      // 422: our own request was wrong
  BailClientError,        // any other 4xx except 401, 408, 429
  BailSignedOut,          // "auth.no_session": the call's account is no longer signed in
};
RetryDecision classify_for_retry(const AppError& e, bool unauthorized_retried);

// What a source's retried calls write: "<subject> bailing ..." lines and the retry line
// with its "source" field.
struct RetryTexts {
  std::string_view subject = "iMessage upload";
  std::string_view source = "imessage";
  std::string_view retrying = "iMessage upload: attempt failed; retrying after backoff";
};

inline constexpr RetryTexts kIMessageRetryTexts{};

struct RetryContext {
  const platform::Clock* clock;
  platform::Jitter* jitter;
  Sender<RetryTick>* retry_channel = nullptr;  // may be null
  const RetryTexts* texts = nullptr;           // the iMessage texts when null
};

// Logs the bail-out line of `d` (never Retry) for the error.
void log_bail(RetryDecision d, const AppError& e, const RetryTexts& texts = {});
// Logs the retry line and publishes the tick; returns the wait.
std::chrono::milliseconds announce_retry(std::uint32_t k, const AppError& e,
                                         const RetryContext& ctx);

// Runs `attempt` until it yields a value, a permanent error, or 3 retries are spent.
template <class T>
Result<T> retry_async(const std::function<Result<T>()>& attempt, const RetryContext& ctx) {
  std::uint32_t retries = 0;
  bool unauthorized_retried = false;
  // No cancellation inside the policy: a run stops between calls.
  const platform::CancellationToken never;
  for (;;) {
    Result<T> r = attempt();
    if (r.has_value()) return r;
    const AppError& e = r.error();
    const RetryDecision d = classify_for_retry(e, unauthorized_retried);
    if (d != RetryDecision::Retry) {
      log_bail(d, e, ctx.texts != nullptr ? *ctx.texts : RetryTexts{});
      return r;
    }
    if (retries >= kMaxRetries) return r;
    if (is_unauthorized_err(e)) unauthorized_retried = true;
    const auto wait = announce_retry(retries, e, ctx);
    ctx.clock->sleep_for(wait, never);
    ++retries;
  }
}

}  // namespace qm::upload
