#include "upload/retry.h"

#include <algorithm>
#include <cctype>

#include "platform/json.h"
#include "platform/text.h"
#include "upload/token_source.h"

namespace qm::upload {

std::chrono::milliseconds retry_base_wait(std::uint32_t k) {
  static constexpr std::array<std::int64_t, 3> kBase = {500, 1000, 2000};
  return std::chrono::milliseconds(k < kBase.size() ? kBase[k] : 2000);
}

namespace {
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
}  // namespace

bool is_unauthorized_err(const AppError& e) {
  if (e.kind() != error::Kind::Network) return false;
  if (e.status() == 401) return true;
  if (std::string_view(e.code()) == error::code::kNetHttp401) return true;
  if (contains(e.message(), "HTTP 401")) return true;
  return contains(platform::to_lower_ascii(e.message()), "unauthorized");
}

RetryDecision classify_for_retry(const AppError& e, bool unauthorized_retried) {
  const bool net = e.kind() == error::Kind::Network;
  const auto status = e.status();
  if (unauthorized_retried && is_unauthorized_err(e)) return RetryDecision::BailUnauthorizedAgain;
  if (net && ((status && (*status == 404 || *status == 410)) ||
              std::string_view(e.code()) == error::code::kNetHttp404 ||
              contains(e.message(), "HTTP 404") || contains(e.message(), "HTTP 410")))
    return RetryDecision::BailEndpointMissing;
  if (std::string_view(e.code()) == error::code::kAuthUserNotFound)
    return RetryDecision::BailAccountDeleted;
  if (std::string_view(e.code()) == error::code::kAuthNoSession)
    return RetryDecision::BailSignedOut;
  if (net && ((status && *status == 422) || contains(e.message(), "HTTP 422")))
    return RetryDecision::BailRangeRejected;
  if (net && status && *status >= 400 && *status <= 499 && *status != 401 && *status != 408 &&
      *status != 429)
    return RetryDecision::BailClientError;
  return RetryDecision::Retry;
}

void log_bail(RetryDecision d, const AppError& e, const RetryTexts& texts) {
  const char* prefix = "";
  logging::Level level = logging::Level::Warn;
  switch (d) {
    case RetryDecision::BailUnauthorizedAgain:
      prefix = " bailing — 401 again after token refresh: ";
      break;
    case RetryDecision::BailEndpointMissing:
      prefix = " bailing without retry — endpoint missing: ";
      break;
    case RetryDecision::BailAccountDeleted:
      prefix = " bailing without retry — account deleted: ";
      break;
    case RetryDecision::BailRangeRejected:
      prefix = " bailing without retry — sync-range rejected (client bug): ";
      level = logging::Level::Error;
      break;
    case RetryDecision::BailClientError:
      prefix = " bailing without retry — permanent client error: ";
      break;
    case RetryDecision::BailSignedOut:
      prefix = " bailing without retry — the account is no longer signed in: ";
      break;
    case RetryDecision::Retry:
      return;
  }
  if (logging::enabled(level, kUploadServiceTarget))
    logging::log(level, kUploadServiceTarget, std::string(texts.subject) + prefix + e.fmt());
}

std::chrono::milliseconds announce_retry(std::uint32_t k, const AppError& e,
                                         const RetryContext& ctx) {
  const auto wait = retry_base_wait(k) + std::chrono::milliseconds(ctx.jitter->upto(kMaxJitterMs));
  const std::string code = *e.code() ? e.code() : "unknown";
  const RetryTexts texts = ctx.texts != nullptr ? *ctx.texts : RetryTexts{};
  logging::warn("upload_timing", texts.retrying,
                {{"source", std::string(texts.source)},
                 {"attempt", k + 1},
                 {"max_attempts", kMaxRetries + 1},
                 {"retry_delay_ms", static_cast<std::uint64_t>(wait.count())},
                 {"error_code", code},
                 {"error", e.fmt()}});
  if (ctx.retry_channel && ctx.retry_channel->has_receiver())
    ctx.retry_channel->send(RetryTick{k + 1, kMaxRetries});
  return wait;
}

}  // namespace qm::upload
