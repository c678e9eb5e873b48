#pragma once
// Which photos each user has already uploaded, by content hash and by library id:
// "gallery_synced_assets" in the cache database, so later runs skip them.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace qm::gallery {

struct GallerySyncedRecord {
  std::string sha256;  // lower-case hex
  std::string asset_id;
};

class GallerySyncedStore {
 public:
  static Result<GallerySyncedStore> open(const std::string& db_path, std::string user_id);

  // All or none; an empty list touches nothing. A pair already stored keeps its time.
  Result<void> record_uploaded(const std::vector<GallerySyncedRecord>& records) const;
  Result<std::unordered_set<std::string>> synced_sha_set() const;
  Result<std::unordered_set<std::string>> synced_asset_id_set() const;
  // Makes the user's rows agree with the ids the service holds: a row goes when neither
  // its photo nor another of the user's rows with the same content is on the service.
  // Returns the number removed.
  Result<std::uint64_t> prune_to_server_set(
      const std::unordered_set<std::string>& server_ids) const;

  const std::string& user_id() const { return user_id_; }

 private:
  GallerySyncedStore(std::string p, std::string u)
      : db_path_(std::move(p)), user_id_(std::move(u)) {}
  Result<std::unordered_set<std::string>> column_set(const char* sql, const char* prepare_ctx,
                                                     const char* query_ctx) const;
  std::string db_path_;
  std::string user_id_;
};

}  // namespace qm::gallery
