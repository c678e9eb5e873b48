#pragma once
// The retry queue of photo uploads: "gallery_failed_media" in the cache database, one
// row per user and photo with the latest failure text and a retry counter. A row is
// retried while its counter is below the limit.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace qm::gallery {

inline constexpr std::int32_t kGalleryRetryLimit = 3;

struct GalleryFailedMediaItem {
  std::string asset_id;
  std::string backup_path;
  std::string file_path;
  std::string filename;
  std::string taken_at;
  std::int32_t retry_count = 0;
  std::string error_message;
  std::optional<std::string> sha256;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool operator==(const GalleryFailedMediaItem&) const = default;
};

class GalleryFailedMediaStore {
 public:
  // Creates the table, adds the columns older versions lack, and logs rows left
  // without a backup folder.
  static Result<GalleryFailedMediaStore> open(const std::string& db_path, std::string user_id);

  Result<void> save_failed(const GalleryFailedMediaItem& item) const;
  // Many failures at once (the rest of a run that lost its network) in one transaction:
  // either all are written or none.
  Result<void> save_failed_all(const std::vector<GalleryFailedMediaItem>& items) const;
  Result<std::vector<GalleryFailedMediaItem>> load_retryable(const std::string& backup_path) const;
  // All or none; an empty list touches nothing.
  Result<void> remove_succeeded(const std::vector<std::string>& asset_ids) const;
  Result<std::int64_t> pending_count() const;
  Result<std::int64_t> pending_count_for_backup(const std::string& backup_path) const;
  Result<std::int64_t> total_count() const;
  // The most frequent non-empty failure texts with their counts.
  Result<std::vector<std::pair<std::string, std::int64_t>>> top_reasons(std::int64_t limit) const;

  const std::string& user_id() const { return user_id_; }

 private:
  GalleryFailedMediaStore(std::string p, std::string u)
      : db_path_(std::move(p)), user_id_(std::move(u)) {}
  std::string db_path_;
  std::string user_id_;
};

}  // namespace qm::gallery
