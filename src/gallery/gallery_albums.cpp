#include "gallery/gallery_albums.h"

#include <filesystem>
#include <set>
#include <tuple>
#include <unordered_map>

#include "logging/log.h"
#include "platform/text.h"

namespace qm::gallery {

platform::Json AlbumSummary::to_json() const {
  platform::Json j;
  j["albumId"] = album_id;
  j["title"] = title;
  j["assetCount"] = asset_count;
  j["unavailableCount"] = unavailable_count;
  j["coverAssetId"] = cover_asset_id ? platform::Json(*cover_asset_id) : platform::Json(nullptr);
  j["coverThumbnailPath"] = cover_thumbnail_path;
  j["group"] = collection_group_name(group);
  j["parentId"] = parent_id ? platform::Json(*parent_id) : platform::Json(nullptr);
  j["isFolder"] = is_folder;
  return j;
}

platform::Json AssetSummary::to_json() const {
  platform::Json j;
  j["assetId"] = asset_id;
  j["filename"] = filename;
  j["takenAt"] = taken_at ? platform::Json(*taken_at) : platform::Json(nullptr);
  j["alreadySynced"] = already_synced;
  j["resolved"] = resolved;
  j["resolvedPath"] = resolved_path;
  j["thumbnailPath"] = thumbnail_path;
  j["fileSize"] = file_size;
  j["mediaKind"] = media_kind_name(media_kind);
  j["burstId"] = burst_id ? platform::Json(*burst_id) : platform::Json(nullptr);
  return j;
}

namespace gallery_albums {
namespace {
constexpr const char* kTarget = "gallery_diag";
}  // namespace

Result<std::vector<AlbumSummary>> list_albums(const std::string& backup_path) {
  auto db = QM_TRY(gallery_photos_db::open(backup_path));
  if (!db) {
    logging::info(kTarget, "list_albums: Photos.sqlite absent from backup; returning empty");
    return std::vector<AlbumSummary>{};
  }
  const auto photos = QM_TRY(gallery_library::load_photos(*db));
  const auto collections = QM_TRY(gallery_library::load_collections(*db, photos));
  db.reset();
  const auto files = QM_TRY(gallery_library::resolve_files(backup_path, photos));
  std::unordered_map<std::int64_t, const PhotoRecord*> by_pk;
  for (const auto& p : photos) by_pk[p.pk] = &p;

  std::vector<AlbumSummary> out;
  for (const auto& c : collections) {
    const auto members = gallery_library::collection_members(c.id, collections, photos)
                             .value_or(std::vector<std::int64_t>{});
    AlbumSummary s;
    for (auto pk : members) {
      auto f = files.find(pk);
      if (f == files.end() || !f->second.file_path) continue;
      ++s.asset_count;
      if (!s.cover_asset_id && f->second.thumbnail_path) {
        s.cover_asset_id = by_pk.at(pk)->uuid;
        s.cover_thumbnail_path = *f->second.thumbnail_path;
      }
    }
    if (s.asset_count == 0) continue;
    s.unavailable_count = members.size() - s.asset_count;
    s.album_id = c.id;
    s.title = c.title;
    s.group = c.group;
    s.parent_id = c.parent_id;
    s.is_folder = c.is_folder;
    out.push_back(std::move(s));
  }
  logging::info(
      kTarget, "list_albums complete (single pass)",
      {{"photos", photos.size()}, {"collections", collections.size()}, {"shown", out.size()}});
  return out;
}

Result<std::vector<AssetSummary>> list_assets_for_album(
    const std::string& backup_path, const std::string& album_id,
    const std::optional<std::unordered_set<std::string>>& synced) {
  auto db = QM_TRY(gallery_photos_db::open(backup_path));
  if (!db) {
    logging::info(kTarget, "list_assets_for_album: Photos.sqlite absent; returning empty");
    return std::vector<AssetSummary>{};
  }
  const auto photos = QM_TRY(gallery_library::load_photos(*db));
  const auto collections = QM_TRY(gallery_library::load_collections(*db, photos));
  db.reset();
  const auto members = gallery_library::collection_members(album_id, collections, photos);
  if (!members) {
    logging::warn(kTarget, "list_assets_for_album: no such collection; returning empty",
                  {{"album_id", album_id}});
    return std::vector<AssetSummary>{};
  }
  const std::unordered_set<std::int64_t> wanted(members->begin(), members->end());
  std::vector<PhotoRecord> kept;
  for (const auto& p : photos) {
    if (wanted.contains(p.pk)) kept.push_back(p);
  }
  const auto files = QM_TRY(gallery_library::resolve_files(backup_path, kept));

  std::vector<AssetSummary> rows;
  std::size_t skipped = 0;
  for (const auto& p : kept) {
    const auto& f = files.at(p.pk);
    if (!f.file_path) {
      ++skipped;
      continue;
    }
    AssetSummary a;
    a.asset_id = p.uuid;
    a.filename = platform::utf8_lossy(p.filename);  // shown, and sent, as text
    a.taken_at = p.taken_at;
    a.already_synced = synced && synced->contains(p.uuid);
    a.resolved_path = *f.file_path;
    a.thumbnail_path = f.thumbnail_path.value_or("");
    std::error_code ec;
    const auto size = std::filesystem::file_size(*f.file_path, ec);
    a.file_size = ec ? 0 : size;
    a.media_kind = p.media_kind;
    a.burst_id = p.burst_id;
    rows.push_back(std::move(a));
  }
  // A copy of an uploaded photo (same name, size and time) counts as uploaded too.
  using Triple = std::tuple<std::string, std::uint64_t, std::optional<std::string>>;
  std::set<Triple> synced_triples;
  for (const auto& a : rows) {
    if (a.already_synced) synced_triples.emplace(a.filename, a.file_size, a.taken_at);
  }
  std::size_t greyed = 0;
  for (auto& a : rows) {
    if (!a.already_synced && synced_triples.contains(Triple{a.filename, a.file_size, a.taken_at})) {
      a.already_synced = true;
      ++greyed;
    }
  }
  logging::info(kTarget, "list_assets_for_album complete (resolved-only)",
                {{"album_id", album_id},
                 {"on_device", rows.size()},
                 {"icloud_skipped", skipped},
                 {"dupes_greyed", greyed}});
  return rows;
}

}  // namespace gallery_albums
}  // namespace qm::gallery
