// POST "imessages/sync_complete": the end of a complete iMessage backfill.
#include "error/network.h"
#include "logging/log.h"
#include "platform/text.h"
#include "upload/upload_service.h"

namespace qm::upload {

Result<void> UploadService::signal_sync_complete() const {
  static constexpr const char* kEndpoint = "imessages/sync_complete";
  static constexpr CallTexts kTexts{
      .endpoint = kEndpoint,
      .send_context = "iMsg sync_complete send",
      .unauthorized = "iMsg sync_complete HTTP 401: token expired, refreshing",
      .unauthorized_log = "sync_complete got 401 — forcing token refresh for retry",
      .method = "POST",
      .account_deleted_log =
          "sync_complete got 401 with detail=User not found — account deleted; bouncing to sign-in",
      .account_deleted =
          "Your account has been deleted or is no longer available. Please sign in with a "
          "different account, or create a new one to continue.",
  };
  const std::string u = url("/imessages/sync_complete");
  auto r = retry<std::monostate>([&]() -> Result<std::monostate> {
    platform::HttpRequest req =
        platform::HttpRequest::post_json(u, R"({"source":"imessages","is_complete":true})");
    req.timeout = std::chrono::seconds(60);
    req.path_as_is = true;
    platform::HttpResponse resp = QM_TRY(call_.attempt(std::move(req), kTexts));
    if (resp.is_success()) {
      logging::info(
          "sync_complete",
          "sync_complete POST ok — imessages sync_complete set to true (backfill end, HTTP " +
              std::to_string(resp.status) + ")",
          {{"source", "imessages"},
           {"phase", "post_after"},
           {"is_complete", true},
           {"status", resp.status},
           {"body_preview", platform::first_chars(resp.body, 512)}});
      return std::monostate{};
    }
    logging::warn(kUploadServiceTarget, "iMsg sync_complete: server returned non-success status",
                  {{"method", "POST"},
                   {"endpoint", kEndpoint},
                   {"status", resp.status},
                   {"body_preview", platform::first_chars(resp.body, 512)}});
    // The service's body is quoted cut short: the text reaches the interface.
    return AppError::network(error::code_for_status(resp.status),
                             "iMsg sync_complete HTTP " + platform::status_text(resp.status) +
                                 ": " + platform::first_chars(resp.body, 512),
                             resp.status, kEndpoint);
  });
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace qm::upload
