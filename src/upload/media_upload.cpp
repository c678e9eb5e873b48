#include "upload/media_upload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "error/network.h"
#include "logging/log.h"
#include "media/retry_stage.h"
#include "upload/retry.h"
#include "upload/service_call.h"
#include "upload/upload_service.h"

namespace qm::upload {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

namespace {

constexpr const char* kEndpoint = "imessages/media_upload";

JsonResult<bool> bool_or_false(const Json& obj, std::string_view key) {
  const Json* v = platform::json_find(obj, key);
  if (!v) return false;
  return platform::json_as_bool(*v, key);
}

template <class T, class F>
JsonResult<std::vector<T>> list_or_empty(const Json& obj, std::string_view key, F&& decode) {
  std::vector<T> out;
  const Json* v = platform::json_find(obj, key);
  if (!v) return out;
  if (!v->is_array())
    return JsonError{"invalid type: " + std::string(platform::json_type_name(*v)) +
                     ", expected a sequence (" + std::string(key) + ")"};
  for (const auto& item : *v) out.push_back(QM_TRY(decode(item)));
  return out;
}

JsonResult<MediaUploadResultItem> decode_result(const Json& v) {
  QM_TRY(platform::expect_object(v, "MediaUploadResultItem"));
  MediaUploadResultItem r;
  r.success = QM_TRY(bool_or_false(v, "success"));
  r.attachment_id = QM_TRY(platform::require_int<std::int64_t>(v, "attachment_id"));
  r.s3_url = QM_TRY(platform::optional_string(v, "s3_url"));
  r.error = QM_TRY(platform::optional_string(v, "error"));
  r.extra = platform::json_unknown_keys(v, {"success", "attachment_id", "s3_url", "error"});
  return r;
}

JsonResult<MediaUploadErrorItem> decode_error_item(const Json& v) {
  QM_TRY(platform::expect_object(v, "MediaUploadErrorItem"));
  MediaUploadErrorItem r;
  r.attachment_id = QM_TRY(platform::require_int<std::int64_t>(v, "attachment_id"));
  r.error = QM_TRY(platform::optional_string(v, "error"));
  r.extra = platform::json_unknown_keys(v, {"attachment_id", "error"});
  return r;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

JsonResult<MediaUploadResponse> decode_media_upload_response(std::string_view body) {
  Json v = QM_TRY(platform::parse_json_strict(body));
  QM_TRY(platform::expect_object(v, "MediaUploadResponse"));
  MediaUploadResponse r;
  r.success = QM_TRY(bool_or_false(v, "success"));
  r.message = QM_TRY(platform::optional_string(v, "message"));
  r.results = QM_TRY(list_or_empty<MediaUploadResultItem>(v, "results", decode_result));
  r.errors = QM_TRY(list_or_empty<MediaUploadErrorItem>(v, "errors", decode_error_item));
  r.extra = platform::json_unknown_keys(v, {"success", "message", "results", "errors"});
  return r;
}

std::vector<std::vector<const AttachmentUploadItem*>> build_batches(
    const std::vector<const AttachmentUploadItem*>& items, std::uint64_t byte_limit,
    std::uint64_t file_limit) {
  std::vector<std::vector<const AttachmentUploadItem*>> out;
  std::vector<const AttachmentUploadItem*> cur;
  std::set<std::int64_t> ids;
  std::uint64_t sum = 0;
  for (const auto* item : items) {
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(item->file_path, ec);
    if (ec) size = 0;
    if (!cur.empty() &&
        (sum + size > byte_limit || cur.size() >= file_limit || ids.count(item->attachment_id))) {
      out.push_back(std::move(cur));
      cur.clear();
      ids.clear();
      sum = 0;
    }
    cur.push_back(item);
    ids.insert(item->attachment_id);
    sum += size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string coordinate_text(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return "";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::optional<std::string> mime_type_error(std::string_view ct) {
  const auto slash = ct.find('/');
  if (slash == std::string_view::npos) return "missing '/' in MIME type";
  const auto semi = ct.find(';');
  std::string_view type = ct.substr(0, slash);
  std::string_view sub = ct.substr(
      slash + 1, semi == std::string_view::npos ? std::string_view::npos : semi - slash - 1);
  while (!sub.empty() && sub.back() == ' ') sub.remove_suffix(1);
  if (type.empty() || sub.empty()) return "empty type or subtype";
  for (unsigned char c : type)
    if (!is_token_char(c)) return "invalid character in type";
  for (unsigned char c : sub)
    if (!is_token_char(c)) return "invalid character in subtype";
  return std::nullopt;
}

bool part_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string part_header_name(std::string name) {
  for (char& c : name)
    if (!part_header_safe(std::string_view(&c, 1))) c = '_';
  return name;
}

Result<platform::HttpResponse> post_media_form(const platform::HttpClient& http,
                                               const std::string& url, const std::string& token,
                                               platform::MultipartBody form,
                                               const platform::CancellationToken& cancel,
                                               std::string_view aborted, std::string_view context) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.bearer_token = token;
  req.timeout = std::chrono::seconds(600);
  req.body = std::move(form);
  req.path_as_is = true;
  req.cancel = cancel;
  auto res = http.send(req);
  if (!res) {
    if (res.error().cancelled) return AppError::cancelled(std::string(aborted));
    return AppError::from_http_error(context, res.error());
  }
  return std::move(res).value();
}

Result<MediaUploadResponse> upload_batch(const std::string& url, const std::string& token,
                                         const std::vector<AttachmentUploadItem>& items,
                                         const platform::HttpClient& http,
                                         const std::shared_ptr<UploadMeter>& meter,
                                         const platform::CancellationToken& cancel) {
  InFlight guard = start_upload(meter);
  std::vector<std::int64_t> missing;
  // Items that cannot go into a request (a type that is no MIME type or holds a line
  // break): refused alone, each with its reason, while the rest of the batch is sent.
  std::vector<MediaUploadErrorItem> refused;
  std::vector<std::int64_t> sent;
  std::uint64_t total_bytes = 0;
  platform::MultipartBody form;
  for (const auto& item : items) {
    const std::string content_type = item.mime_type.value_or("application/octet-stream");
    const std::string upload_name = part_header_name(media::build_upload_filename(
        item.filename, item.file_path, std::to_string(item.attachment_id)));
    std::optional<std::string> bad;
    if (auto why = mime_type_error(content_type)) {
      bad = "MIME `" + content_type + "`: " + *why;
    } else if (!part_header_safe(content_type)) {
      bad = "type holds a line break or another control byte";
    }
    if (bad) {
      logging::warn("im_diag",
                    "iMessage media_upload: item refused — the rest of the batch is sent",
                    {{"attachment_id", item.attachment_id}, {"reason", *bad}});
      refused.push_back(MediaUploadErrorItem{item.attachment_id, std::move(*bad), Json::object()});
      continue;
    }
    // Each file is opened before anything is sent, so a file gone from disk is known per
    // item; its bytes are streamed, never held whole, and it is opened again only while
    // its own part goes out (a batch never holds all its files open).
    auto file = platform::OpenedFile::open(item.file_path);
    if (!file) {
      if (file.error().not_found()) {
        logging::warn("im_diag",
                      "iMessage media_upload: file gone from disk — skipping; entry will be pruned "
                      "from failed_store",
                      {{"attachment_id", item.attachment_id},
                       {"file_path", logging::display(item.file_path)}});
        missing.push_back(item.attachment_id);
        continue;
      }
      return AppError::io(error::code::kIoUnspecified,
                          "Read attachment " + item.filename + ": " + file.error().text);
    }
    const std::uint64_t size = file->size();
    total_bytes += size;
    logging::debug("im_diag", "iMessage media_upload: queued part",
                   {{"attachment_id", item.attachment_id},
                    {"file_path", logging::display(item.file_path)},
                    {"bytes", size},
                    {"mime", item.mime_type.value_or("(unset)")}});
    form.parts.push_back(platform::MultipartPart::stream(
        "files", guard.part(file->stream_reopening(), size), upload_name, content_type));
    form.parts.push_back(
        platform::MultipartPart::text("attachment_ids", std::to_string(item.attachment_id)));
    form.parts.push_back(platform::MultipartPart::text("filenames", upload_name));
    form.parts.push_back(
        platform::MultipartPart::text("latitudes", coordinate_text(item.latitude)));
    form.parts.push_back(
        platform::MultipartPart::text("longitudes", coordinate_text(item.longitude)));
    sent.push_back(item.attachment_id);
  }
  auto add_local_errors = [&](MediaUploadResponse& r) {
    for (auto id : missing)
      r.errors.push_back(MediaUploadErrorItem{id, std::string(kFileMissingText), Json::object()});
    r.errors.insert(r.errors.end(), refused.begin(), refused.end());
  };
  if (sent.empty()) {
    MediaUploadResponse r;
    r.success = false;
    r.message =
        refused.empty() ? "All files in batch missing on disk" : "No file in batch could be sent";
    add_local_errors(r);
    return r;
  }
  logging::info("im_diag", "iMessage media_upload: sending batch",
                {{"url", platform::url_for_display(url)},
                 {"items", sent.size()},
                 {"skipped_missing", missing.size()},
                 {"total_bytes", total_bytes},
                 {"min_id", sent.front()},
                 {"max_id", sent.back()}});
  if (logging::enabled(logging::Level::Debug, "im_diag")) {
    std::string ids;
    for (auto id : sent) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    logging::debug("im_diag", "iMessage media_upload: full attachment id list for batch",
                   {{"attachment_ids", ids}});
  }
  const auto resp = QM_TRY(post_media_form(http, url, token, std::move(form), cancel,
                                           "attachment batch aborted", "attachment batch send"));
  if (!resp.is_success()) {
    logging::warn(kUploadServiceTarget, "iMessage media_upload: server returned non-success status",
                  {{"method", "POST"},
                   {"endpoint", "/imessages/media_upload"},
                   {"status", resp.status},
                   {"items_in_batch", sent.size()},
                   {"bytes_in_batch", total_bytes},
                   {"body_preview", first_chars(resp.body, 512)}});
    return AppError::network(
        error::code_for_status(resp.status),
        "Attachment batch HTTP " + platform::status_text(resp.status) + ": " + resp.body,
        resp.status, kEndpoint);
  }
  logging::info("im_diag", "iMessage media_upload: server response",
                {{"status", resp.status},
                 {"body_len", resp.body.size()},
                 {"body_preview", first_chars(resp.body, 500)}});
  auto decoded = decode_media_upload_response(resp.body);
  if (!decoded)
    return AppError::parse("Media upload response: " + decoded.error().message +
                           " — body: " + resp.body);
  add_local_errors(*decoded);
  return std::move(decoded).value();
}

std::pair<std::vector<AttachmentUploadItem>, Result<MediaUploadResponse>>
upload_batch_with_auth_retry(const std::string& url, std::vector<AttachmentUploadItem> items,
                             const platform::HttpClient& http, TokenSource& tokens,
                             const std::shared_ptr<UploadMeter>& meter,
                             const platform::CancellationToken& cancel) {
  auto r = platform::call_with_refresh(
      [&] { return current_token(tokens); },
      [&](const std::string& token) {
        return upload_batch(url, token, items, http, meter, cancel);
      },
      is_unauthorized_err,
      [&](const std::string& refused) {
        logging::info(kUploadServiceTarget,
                      "attachment batch hit 401 — forcing token refresh and retrying once");
        return force_refresh_token(tokens, refused);
      },
      [&](const std::string& fresh) { tokens.report_retry_401(fresh); });
  return {std::move(items), std::move(r)};
}

}  // namespace qm::upload
