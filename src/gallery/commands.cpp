#include "gallery/commands.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "gallery/gallery_albums.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_synced_store.h"
#include "logging/log.h"

namespace qm::gallery::commands {

using platform::Json;

namespace {
constexpr const char* kTarget = "gallery_diag";

// The ids the user uploaded from this computer, added to the service's.
Result<IdSet> with_local_ids(const std::string& db_path, const UserId& user, IdSet ids) {
  if (!user) return ids;
  auto store = QM_TRY(GallerySyncedStore::open(db_path, *user));
  if (auto local = store.synced_asset_id_set()) ids.insert(local->begin(), local->end());
  return ids;
}
}  // namespace

Result<Json> get_gallery_stats(const std::string& db_path, const UserId& user) {
  auto checkpoint = QM_TRY(GalleryCheckpointStore::open(db_path));
  auto [last_at, last_count] = QM_TRY(checkpoint.read());
  std::int64_t failed = 0;
  Json reasons = Json::array();
  if (user) {
    auto store = QM_TRY(GalleryFailedMediaStore::open(db_path, *user));
    failed = store.total_count().value_or(0);
    if (auto top = store.top_reasons(3)) {
      for (auto& [reason, count] : *top) {
        Json r;
        r["reason"] = reason;
        r["count"] = count;
        reasons.push_back(std::move(r));
      }
    }
  }
  Json j;
  j["syncedCount"] = last_count;
  j["failedCount"] = failed;
  j["lastSyncedAt"] = last_at ? Json(*last_at) : Json(nullptr);
  j["topFailureReasons"] = std::move(reasons);
  return j;
}

Result<std::int64_t> count_gallery_pending_retry(const std::string& db_path, const UserId& user,
                                                 const std::string& backup_path) {
  if (!user) return std::int64_t{0};
  auto store = QM_TRY(GalleryFailedMediaStore::open(db_path, *user));
  return store.pending_count_for_backup(backup_path);
}

Result<Json> list_gallery_albums(const std::string& backup_path) {
  auto albums = QM_TRY(gallery_albums::list_albums(backup_path));
  Json out = Json::array();
  for (const auto& a : albums) out.push_back(a.to_json());
  return out;
}

Result<Json> list_album_assets(const std::string& db_path, const UserId& user,
                               const std::string& backup_path, const std::string& album_id,
                               IdSet server_ids) {
  auto synced = QM_TRY(with_local_ids(db_path, user, std::move(server_ids)));
  std::optional<IdSet> marks;
  if (!synced.empty()) marks = std::move(synced);
  auto assets = QM_TRY(gallery_albums::list_assets_for_album(backup_path, album_id, marks));
  Json out = Json::array();
  for (const auto& a : assets) out.push_back(a.to_json());
  return out;
}

Result<Json> count_gallery_breakdown_inner(const std::string& db_path, const UserId& user,
                                           const std::string& backup_path, IdSet server_ids) {
  const auto photos = QM_TRY(gallery_parser::parse(backup_path, std::nullopt, std::nullopt));
  const auto synced = QM_TRY(with_local_ids(db_path, user, std::move(server_ids)));
  std::int64_t device = 0, matched = 0;
  std::set<std::pair<std::string, std::string>> twins;
  for (const auto& p : photos) {
    if (!p.resolved_path) continue;
    ++device;
    if (synced.contains(p.asset_id)) {
      ++matched;
      twins.emplace(p.filename, p.taken_at);
    }
  }
  // A copy on the phone of a photo already uploaded (same name and time) counts too.
  std::int64_t extra = 0;
  for (const auto& p : photos) {
    if (p.resolved_path && !synced.contains(p.asset_id) && twins.contains({p.filename, p.taken_at}))
      ++extra;
  }
  const std::int64_t total = static_cast<std::int64_t>(photos.size());
  const std::int64_t icloud = total - device;
  const std::int64_t already = matched + extra;
  logging::info(
      "sync_before",
      fmt::format(
          "Source-page snapshot (page load) \u2014 Gallery: {} total \u00b7 {} on device, {} "
          "iCloud-only, {} already synced",
          total, device, icloud, already),
      {{"phase", "page_load"},
       {"source", "gallery"},
       {"total", total},
       {"device", device},
       {"icloud", icloud},
       {"already_synced", already}});
  Json j;
  j["total"] = total;
  j["device"] = device;
  j["icloud"] = icloud;
  j["alreadySynced"] = already;
  return j;
}

std::string breakdown_key(const std::string& backup_path, const UserId& user) {
  return backup_path + '\n' + (user ? "u:" + *user : std::string("-"));
}

SyncStateCache& SyncStateCache::process() {
  static SyncStateCache cache;
  return cache;
}

IdSet SyncStateCache::server_synced(const Fetch& fetch, bool force_refresh) {
  std::lock_guard lock(mu_);
  const UserId before = fetch.user();
  const auto now = clock_->monotonic();
  if (!force_refresh && entry_ && entry_->user == before &&
      std::chrono::duration_cast<std::chrono::seconds>(now - entry_->fetched_at).count() <= 59) {
    return entry_->ids;
  }
  auto ids = fetch.sync_state();
  if (!ids) {
    logging::warn(
        kTarget,
        "/gallery/sync-state fetch failed \u2014 local-only alreadySynced flags / estimate",
        {{"error", ids.error().fmt()}, {"force_refresh", force_refresh}});
    return {};
  }
  // The answer belongs to the user it was asked for: a session that changed meanwhile
  // neither prunes another user's record nor fills the cache.
  const UserId after = fetch.user();
  if (after != before) return std::move(ids).value();
  if (after && fetch.db_path) {
    auto store = GallerySyncedStore::open(*fetch.db_path, *after);
    if (!store) {
      logging::warn(kTarget, "Gallery synced-store open failed during prune",
                    {{"error", store.error().fmt()}});
    } else if (auto pruned = store->prune_to_server_set(*ids); !pruned) {
      logging::warn(kTarget, "Gallery synced-store prune failed \u2014 stale local rows kept",
                    {{"error", pruned.error().fmt()}});
    }
  }
  entry_ = Entry{before, clock_->monotonic(), *ids};
  return std::move(ids).value();
}

}  // namespace qm::gallery::commands
