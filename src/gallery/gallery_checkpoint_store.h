#pragma once
// When the last gallery run finished and how many photos it uploaded: one row of the
// cache database's "gallery_checkpoint", shared by every user of the machine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error/app_error.h"

namespace qm::gallery {

class GalleryCheckpointStore {
 public:
  static Result<GalleryCheckpointStore> open(const std::string& db_path);

  Result<void> record_success(std::int64_t last_photo_count) const;
  // (last_synced_at, last_photo_count); (none, 0) when there is no row or it can't be
  // read. Fails only when the database cannot be opened.
  Result<std::pair<std::optional<std::string>, std::int64_t>> read() const;

 private:
  explicit GalleryCheckpointStore(std::string p) : db_path_(std::move(p)) {}
  std::string db_path_;
};

}  // namespace qm::gallery
