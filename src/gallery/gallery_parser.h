#pragma once
// The gallery photo reader: the still photos of a backup's photo library that a gallery
// run may upload, each with its capture time, location and, when the backup holds it,
// its file. Blocking work for a worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "platform/files.h"
#include "platform/time.h"

namespace qm::gallery {

// One photo of a gallery run, as read here and completed by the run.
struct GalleryAssetDto {
  std::string asset_id;
  std::optional<std::string> resolved_path;  // the backup file, later the copy sent
  std::string taken_at;                      // "%Y-%m-%dT%H:%M:%S.mmm" UTC, no zone
  std::string filename;
  std::string directory;
  std::optional<std::string> mime;
  std::optional<std::string> sha256;
  std::uint64_t file_size = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
  // The folder `resolved_path` really lies in (the backup, or the folder of compressed
  // copies): the file is read, hashed and sent only as a file of that folder.
  std::string file_root;
  bool operator==(const GalleryAssetDto&) const = default;
};

// One in-scope ZASSET row after mapping.
struct RawAsset {
  std::string asset_id;
  std::string taken_at;
  // ZFILENAME and ZDIRECTORY as the bytes stored: the manifest lists the file under them.
  std::string filename;
  std::string directory;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

inline constexpr const char* kNoDateText = "1970-01-01T00:00:00.000";

namespace gallery_parser {

// The photos in capture-time order (undated first), resolved or not. Bounds are naive
// date-times read as UTC, both inclusive.
Result<std::vector<GalleryAssetDto>> parse(const std::string& backup_path,
                                           const std::optional<platform::LocalTime>& from,
                                           const std::optional<platform::LocalTime>& to);

// The in-scope rows of the library on `conn`; bounds in Apple seconds, 0 = none.
Result<std::vector<RawAsset>> extract_assets(db::Database& conn, double from_apple,
                                             double to_apple);

// relativePath -> fileID of the paths Manifest.db lists under "CameraRollDomain".
Result<std::unordered_map<std::string, std::string>> lookup_camera_roll_file_ids(
    const std::string& manifest_path, const std::vector<std::string>& relative_paths);

// ZDATECREATED (seconds since 2001-01-01 UTC) as capture-time text; a missing, zero,
// negative or non-finite value gives kNoDateText.
std::string taken_at_text(std::optional<double> apple_seconds);

// A naive bound as Apple seconds (whole seconds since 1970 minus the Apple epoch).
double bound_to_apple_seconds(const platform::LocalTime& t);

// A coordinate, or nothing for NULL and the library's -180 "no location".
std::optional<double> coordinate(std::optional<double> v);

// Whether the backup file `file` of the library's `name` counts as on the device: a
// regular file, not a link, whose real path stays inside the backup (`backup` looks in
// the backup folder). Anything else under its name (a link to a file elsewhere on this
// computer, a folder) counts as missing and is logged as refused.
bool file_on_device(platform::FilesInside& backup, const std::filesystem::path& file,
                    std::string_view name);

}  // namespace gallery_parser
}  // namespace qm::gallery
