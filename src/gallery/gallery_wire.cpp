#include "gallery/gallery_wire.h"

#include <filesystem>

#include "platform/text.h"
#include "platform/time.h"

namespace qm::gallery {

namespace {
constexpr std::string_view kNoDatePrefix = "1970-01-01T00:00:00";

// A key whose absence means `fallback` but whose null or wrong type is an error.
template <class T, class Read>
platform::JsonResult<T> defaulted(const platform::Json& obj, std::string_view key, T fallback,
                                  Read read) {
  const platform::Json* v = platform::json_find(obj, key);
  if (!v) return fallback;
  return read(*v, key);
}

platform::JsonResult<void> object_of(const platform::Json& v, std::string_view what) {
  return platform::expect_object(v, what);
}
}  // namespace

std::string taken_date_wire(std::string_view taken_at) {
  if (taken_at.size() >= kNoDatePrefix.size() && taken_at.starts_with(kNoDatePrefix))
    return std::string(taken_at);
  auto naive = platform::parse_naive_datetime(taken_at);
  if (!naive) return std::string(taken_at);
  try {
    const platform::UtcTime utc{naive->time_since_epoch()};
    const auto local = platform::to_local(utc, platform::process_time_zone());
    return platform::format_naive_datetime(local, platform::FractionDigits::Milli);
  } catch (const std::exception&) {
    return std::string(taken_at);  // the offset would leave the representable range
  }
}

std::string build_upload_filename(std::string_view source_name, std::string_view mime,
                                  std::string_view fallback_stem) {
  const std::filesystem::path name{std::string(source_name)};
  std::string stem = name.stem().string();
  if (stem.empty() || !platform::valid_utf8(stem)) stem = std::string(fallback_stem);
  const std::string m = platform::to_lower_ascii(mime);
  std::string ext;
  if (m == "image/jpeg" || m == "image/jpg") {
    ext = "jpg";
  } else if (m == "image/png" || m == "image/gif" || m == "image/bmp" || m == "image/heic" ||
             m == "image/heif" || m == "image/webp" || m == "image/tiff") {
    ext = m.substr(6);
  } else {
    const std::string own = name.extension().string();  // "" without a dot, "." for a trailing dot
    if (own.empty() || !platform::valid_utf8(own)) {
      ext = "jpg";
    } else {
      ext = platform::to_lower_ascii(own.substr(1));
    }
  }
  return stem + "." + ext;
}

std::string guess_mime_from_filename(std::string_view name) {
  const std::string n = platform::to_lower_ascii(name);
  if (n.size() > 3) {
    if (n.ends_with(".jpg") || n.ends_with(".jpeg")) return "image/jpeg";
    if (n.ends_with(".png")) return "image/png";
    if (n.ends_with(".heic") || n.ends_with(".heif")) return "image/heic";
    if (n.ends_with(".webp")) return "image/webp";
  }
  return "application/octet-stream";
}

platform::JsonResult<UploadResponse> read_upload_response(std::string_view body) {
  using namespace platform;
  const Json j = QM_TRY(parse_json_strict(body));
  QM_TRY(object_of(j, "struct UploadResponse"));
  UploadResponse r;
  r.success = QM_TRY(require_bool(j, "success"));
  r.message = QM_TRY(defaulted<std::string>(j, "message", "", json_as_string));
  if (const Json* data = json_find(j, "data")) {
    if (!data->is_array()) return json_detail::wrong_type(*data, "data", "a sequence");
    for (const Json& rec : *data) {
      QM_TRY(object_of(rec, "struct UploadedRecord"));
      UploadedRecord u;
      u.id = QM_TRY(require_int<std::int64_t>(rec, "id"));
      u.s3_uri = QM_TRY(optional_string(rec, "s3_uri"));
      u.sha256 = QM_TRY(optional_string(rec, "sha256"));
      u.asset_id = QM_TRY(require_string(rec, "asset_id"));
      r.data.push_back(std::move(u));
    }
  }
  return r;
}

platform::JsonResult<std::vector<std::string>> read_sync_state(std::string_view body) {
  using namespace platform;
  const Json j = QM_TRY(parse_json_strict(body));
  QM_TRY(object_of(j, "struct GallerySyncStateResponse"));
  std::vector<std::string> ids;
  if (const Json* list = json_find(j, "asset_ids")) {
    if (!list->is_array()) return json_detail::wrong_type(*list, "asset_ids", "a sequence");
    for (const Json& id : *list) ids.push_back(QM_TRY(json_as_string(id, "asset_ids")));
  }
  return ids;
}

platform::JsonResult<DataSourcesStatus> read_data_sources_status(std::string_view body) {
  using namespace platform;
  const Json j = QM_TRY(parse_json_strict(body));
  QM_TRY(object_of(j, "struct DataSourcesStatus"));
  DataSourcesStatus s;
  if (const Json* g = json_find(j, "gallery")) {
    QM_TRY(object_of(*g, "struct DataSourceConnectedFlag"));
    s.gallery_connected = QM_TRY(defaulted<bool>(*g, "connected", false, json_as_bool));
  }
  return s;
}

}  // namespace qm::gallery
