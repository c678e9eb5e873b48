#pragma once
// Bodies of the five gallery commands of the web interface (statistics card, album
// list, photos of an album, on-phone / iCloud / already-synced breakdown, pending
// retries) and the one-minute cache of the service's photo ids they share. The
// dispatcher decodes the arguments, supplies the session's user id and the service
// fetch, and encodes the result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "error/app_error.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace qm::gallery::commands {

using IdSet = std::unordered_set<std::string>;
using UserId = std::optional<std::string>;

// "get_gallery_stats": {"syncedCount","failedCount","lastSyncedAt","topFailureReasons"}.
Result<platform::Json> get_gallery_stats(const std::string& db_path, const UserId& user);
// "count_gallery_pending_retry": the user's photos of this backup still to retry; 0
// without a user (no store opened).
Result<std::int64_t> count_gallery_pending_retry(const std::string& db_path, const UserId& user,
                                                 const std::string& backup_path);
// "list_gallery_albums": the album list as JSON.
Result<platform::Json> list_gallery_albums(const std::string& backup_path);
// "list_album_assets": the photos of one album, marked synced by the service's ids and
// the user's local record.
Result<platform::Json> list_album_assets(const std::string& db_path, const UserId& user,
                                         const std::string& backup_path,
                                         const std::string& album_id, IdSet server_ids);
// The computation "count_gallery_breakdown" shares per backup and user:
// {"total","device","icloud","alreadySynced"}.
Result<platform::Json> count_gallery_breakdown_inner(const std::string& db_path, const UserId& user,
                                                     const std::string& backup_path,
                                                     IdSet server_ids);

// The key of a breakdown's shared computation: one backup for one user.
std::string breakdown_key(const std::string& backup_path, const UserId& user);

// The last successful answer of the service's photo ids, used for 60 s by calls of the
// same user. One per process; calls queue behind each other.
class SyncStateCache {
 public:
  explicit SyncStateCache(std::shared_ptr<platform::Clock> clock = platform::system_clock())
      : clock_(std::move(clock)) {}

  struct Fetch {
    std::function<UserId()> user;               // the session's user id now
    std::function<Result<IdSet>()> sync_state;  // the service's ids
    std::optional<std::string> db_path;         // where the user's local record lives
  };
  // Never fails: a failed fetch gives an empty set and leaves the entry alone. After a
  // successful fetch the user's local record is pruned to the service's set, but only
  // when the session still belongs to the user it was fetched for.
  IdSet server_synced(const Fetch& fetch, bool force_refresh);

  static SyncStateCache& process();

 private:
  struct Entry {
    UserId user;
    std::chrono::steady_clock::time_point fetched_at;
    IdSet ids;
  };
  std::shared_ptr<platform::Clock> clock_;
  std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace qm::gallery::commands
