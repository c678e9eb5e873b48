#include "gallery/gallery_upload_service.h"

#include <fmt/format.h>

#include "error/network.h"
#include "gallery/gallery_wire.h"
#include "logging/log.h"
#include "platform/text.h"
#include "upload/media_upload.h"

namespace qm::gallery {

namespace {

constexpr const char* kUploadTarget = "src/gallery/gallery_upload_service";
constexpr const char* kSyncState = "gallery/sync-state";
constexpr const char* kStatus = "data-sources/status";
constexpr const char* kConnect = "gallery/upload";
constexpr const char* kUpload = "gallery/upload_with_status";
constexpr auto kShort = std::chrono::seconds(60);
constexpr auto kLong = std::chrono::seconds(600);
constexpr const char* kAccountDeleted =
    "Your account has been deleted or is no longer available. Please sign in with a different "
    "account, or create a "
    "new one to continue.";

const upload::CallTexts kSyncStateTexts{
    .endpoint = kSyncState,
    .send_context = "Gallery sync-state send",
    .unauthorized = "Gallery sync-state HTTP 401: token expired, refreshing",
    .unauthorized_log = "Gallery sync-state got 401 \u2014 forcing token refresh; caller may retry",
};
const upload::CallTexts kStatusTexts{
    .endpoint = kStatus,
    .send_context = "Gallery status check send",
    .unauthorized = "Gallery status HTTP 401: token expired, refreshing",
    .unauthorized_log = "Gallery status got 401 \u2014 forcing token refresh; caller may retry",
    .account_deleted_log =
        "Gallery status got 401 with detail=User not found \u2014 account deleted; bouncing to "
        "sign-in",
    .account_deleted = kAccountDeleted,
};
const upload::CallTexts kConnectTexts{
    .endpoint = kConnect,
    .send_context = "Gallery connect signal send",
    .unauthorized = "Gallery connect signal HTTP 401: token expired, refreshing",
    .unauthorized_log = "Gallery connect signal got 401 \u2014 forcing token refresh",
    .method = "POST",
    .account_deleted_log =
        "Gallery connect signal got 401 with detail=User not found \u2014 account deleted; "
        "bouncing to sign-in",
    .account_deleted = kAccountDeleted,
};
const upload::CallTexts kUploadTexts{
    .endpoint = kUpload,
    .send_context = "Gallery upload send",
    .unauthorized = "Gallery upload HTTP 401: token expired, refreshing",
    .unauthorized_log = "Gallery upload got 401 \u2014 forcing token refresh; caller may retry",
    .method = "POST",
    .account_deleted_log =
        "Gallery upload got 401 with detail=User not found \u2014 account deleted; bouncing to "
        "sign-in",
    .account_deleted = kAccountDeleted,
};

// Runs an attempt; a Network 401 (the token was refused and a refresh forced) is tried
// once more, never a third time.
template <class F>
auto retry_once_on_401(F&& attempt) -> decltype(attempt()) {
  auto first = attempt();
  if (first || first.error().kind() != error::Kind::Network || first.error().status() != 401)
    return first;
  return attempt();
}

// A non-2xx answer other than 401: "<label> HTTP <status> <reason>: <body>" (logged),
// or for the sync state "<label> HTTP <status>: <first 256 characters>".
AppError status_error(const platform::HttpResponse& r, const char* endpoint, std::string_view label,
                      bool quiet) {
  if (quiet) {
    return AppError::network(
        error::code_for_status(r.status),
        fmt::format("{} HTTP {}: {}", label, r.status, platform::first_chars(r.body, 256)),
        r.status, endpoint);
  }
  logging::warn(kUploadTarget, fmt::format("{}: server returned non-success status", label),
                {{"endpoint", endpoint},
                 {"status", r.status},
                 {"body_preview", platform::first_chars(r.body, 512)}});
  return AppError::network(
      error::code_for_status(r.status),
      fmt::format("{} HTTP {}: {}", label, platform::status_text(r.status), r.body), r.status,
      endpoint);
}

platform::HttpRequest request(const char* method, std::string url, std::chrono::seconds timeout) {
  platform::HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.timeout = timeout;
  req.path_as_is = true;
  return req;
}

}  // namespace

GalleryUploadService::GalleryUploadService(std::shared_ptr<platform::HttpClient> http,
                                           std::string base_url,
                                           std::shared_ptr<upload::TokenSource> tokens,
                                           std::shared_ptr<platform::Clock> clock)
    : call_(std::move(http), std::move(tokens), std::move(clock),
            std::make_shared<platform::RandomJitter>()),
      meter_(std::make_shared<upload::UploadMeter>()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url_ = std::move(base_url);
}

Result<std::unordered_set<std::string>> GalleryUploadService::get_sync_state() const {
  return retry_once_on_401([&]() -> Result<std::unordered_set<std::string>> {
    auto r = QM_TRY(call_.attempt(request("GET", url(kSyncState), kShort), kSyncStateTexts));
    if (!r.is_success()) return status_error(r, kSyncState, "Gallery sync-state", true);
    auto ids = read_sync_state(r.body);
    if (!ids) {
      return AppError::network(
          error::code::kNetUnspecified,
          "Gallery sync-state body decode: error decoding response body: " + ids.error().message);
    }
    return std::unordered_set<std::string>(ids->begin(), ids->end());
  });
}

Result<bool> GalleryUploadService::is_gallery_connected() const {
  return retry_once_on_401([&]() -> Result<bool> {
    auto r = QM_TRY(call_.attempt(request("GET", url(kStatus), kShort), kStatusTexts));
    if (!r.is_success()) return status_error(r, kStatus, "Gallery status", false);
    auto s = read_data_sources_status(r.body);
    if (!s) {
      return AppError::network(
          error::code::kNetUnspecified,
          "Gallery status body decode: error decoding response body: " + s.error().message);
    }
    return s->gallery_connected;
  });
}

Result<void> GalleryUploadService::signal_gallery_connected() const {
  return retry_once_on_401([&]() -> Result<void> {
    auto req = request("POST", url(kConnect), kShort);
    req.body = platform::MultipartBody{{platform::MultipartPart::text("is_connected", "true")}};
    auto r = QM_TRY(call_.attempt(std::move(req), kConnectTexts));
    if (!r.is_success()) return status_error(r, kConnect, "Gallery connect signal", false);
    logging::info(kUploadTarget, "Gallery: connect signal POST succeeded",
                  {{"endpoint", kConnect}});
    return {};
  });
}

Result<void> GalleryUploadService::send_handshake(std::uint32_t total) const {
  return retry_once_on_401([&]() -> Result<void> {
    auto guard = upload::start_upload(meter_);
    auto form = build_form({}, guard, 0, total, false);
    if (!form) return AppError::internal("Gallery handshake form build: " + form.error().fmt());
    QM_TRY(post_form(std::move(form).value()));
    logging::info(kUploadTarget, "Gallery handshake sent", {{"total", total}});
    return {};
  });
}

Result<UploadResponse> GalleryUploadService::upload_batch(const std::vector<GalleryAssetDto>& items,
                                                          std::uint32_t upload_count,
                                                          std::uint32_t total_count,
                                                          bool is_final) const {
  return retry_once_on_401([&]() -> Result<UploadResponse> {
    auto guard = upload::start_upload(meter_);
    auto form = QM_TRY(build_form(items, guard, upload_count, total_count, is_final));
    auto answer = QM_TRY(post_form(std::move(form)));
    if (answer.data.size() != items.size()) {
      logging::warn(
          kUploadTarget,
          fmt::format(
              "Gallery upload: server echoed {} of {} asset_ids in data[] on a 2xx. "
              "Trust-the-batch "
              "still counts all as stored; a persistent mismatch means the server is dropping ids "
              "from data[] \u2014 flag for backend.",
              answer.data.size(), items.size()),
          {{"endpoint", kUpload},
           {"sent", items.size()},
           {"echoed", answer.data.size()},
           {"is_final", is_final}});
    }
    return answer;
  });
}

Result<platform::MultipartBody> GalleryUploadService::build_form(
    const std::vector<GalleryAssetDto>& items, upload::InFlight& guard, std::uint32_t upload_count,
    std::uint32_t total_count, bool is_final) const {
  platform::MultipartBody form;
  std::size_t with_gps = 0;
  for (const auto& a : items) {
    if (!a.resolved_path)
      return AppError::parse("Gallery asset " + a.asset_id + " has no resolved_path");
    // Opened now, so a file gone from disk fails this photo's batch before anything is
    // sent; its bytes are streamed, never held whole. Only a regular file of its folder
    // goes, never what a link put in its place leads to.
    auto file = platform::OpenedFile::open_inside(a.file_root, *a.resolved_path);
    if (!file) {
      return AppError::io(error::code::kIoUnspecified, "Cannot read gallery asset " + a.asset_id +
                                                           " at " + *a.resolved_path + ": " +
                                                           file.error().text);
    }
    const std::string mime = a.mime ? *a.mime : guess_mime_from_filename(a.filename);
    if (auto bad = upload::mime_type_error(mime))
      return AppError::parse("Gallery mime_str: " + *bad);
    form.parts.push_back(platform::MultipartPart::stream(
        "upload_images", guard.part(file->stream(), file->size()),
        upload::part_header_name(build_upload_filename(a.filename, mime, a.asset_id)), mime));
    form.parts.push_back(platform::MultipartPart::text("taken_dates", taken_date_wire(a.taken_at)));
    form.parts.push_back(platform::MultipartPart::text("asset_id", a.asset_id));
    form.parts.push_back(
        platform::MultipartPart::text("latitude", upload::coordinate_text(a.latitude)));
    form.parts.push_back(
        platform::MultipartPart::text("longitude", upload::coordinate_text(a.longitude)));
    if (a.latitude) ++with_gps;
  }
  logging::info(kUploadTarget, "Gallery batch: per-image latitude/longitude fields attached",
                {{"batch_size", items.size()}, {"with_gps", with_gps}});
  form.parts.push_back(
      platform::MultipartPart::text("sync_progress", is_final ? "completed" : "in-progress"));
  form.parts.push_back(platform::MultipartPart::text("upload_count", std::to_string(upload_count)));
  form.parts.push_back(platform::MultipartPart::text("total_count", std::to_string(total_count)));
  return form;
}

Result<UploadResponse> GalleryUploadService::post_form(platform::MultipartBody form) const {
  auto req = request("POST", url(kUpload), kLong);
  req.body = std::move(form);
  auto r = QM_TRY(call_.attempt(std::move(req), kUploadTexts));
  if (!r.is_success()) return status_error(r, kUpload, "Gallery upload", false);
  auto answer = read_upload_response(r.body);
  if (!answer) {
    logging::warn(kUploadTarget,
                  "Gallery upload: HTTP 2xx but response body did not match UploadResponse schema "
                  "\u2014 treating as "
                  "failure so the retry loop and gallery_failed_media path handle it. Raw body "
                  "preview included for "
                  "backend diagnosis.",
                  {{"endpoint", kUpload},
                   {"body_preview", platform::first_chars(platform::utf8_lossy(r.body), 512)},
                   {"body_len", r.body.size()},
                   {"decode_error", answer.error().message}});
    return AppError::parse("Gallery upload response decode: " + answer.error().message);
  }
  if (!answer->success)
    return AppError::other("Gallery upload server replied success=false: " + answer->message);
  return std::move(answer).value();
}

}  // namespace qm::gallery
