#pragma once
// The photo picker's two lists for one backup: which collections to show (with how
// many of their photos the backup holds and a cover), and the photos of one collection
// that the backup holds, with their files and whether they are uploaded already.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_library.h"
#include "platform/json.h"

namespace qm::gallery {

struct AlbumSummary {
  std::string album_id;
  std::string title;
  std::uint64_t asset_count = 0;
  std::uint64_t unavailable_count = 0;
  std::optional<std::string> cover_asset_id;
  std::string cover_thumbnail_path;
  CollectionGroup group = CollectionGroup::Library;
  std::optional<std::string> parent_id;
  bool is_folder = false;
  platform::Json to_json() const;
};

struct AssetSummary {
  std::string asset_id;
  std::string filename;
  std::optional<std::string> taken_at;  // "takenAt": null without a capture time
  bool already_synced = false;
  bool resolved = true;
  std::string resolved_path;
  std::string thumbnail_path;
  std::uint64_t file_size = 0;
  MediaKind media_kind = MediaKind::Photo;
  std::optional<std::string> burst_id;
  platform::Json to_json() const;
};

namespace gallery_albums {

// Collections with at least one photo in the backup; empty without a library.
Result<std::vector<AlbumSummary>> list_albums(const std::string& backup_path);
// The photos of collection `album_id` ("__all__": the whole library) that the backup
// holds, newest first; empty without a library or for an unknown id.
Result<std::vector<AssetSummary>> list_assets_for_album(
    const std::string& backup_path, const std::string& album_id,
    const std::optional<std::unordered_set<std::string>>& synced);

}  // namespace gallery_albums
}  // namespace qm::gallery
