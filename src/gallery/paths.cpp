#include "gallery/paths.h"

#include "db/cache_db.h"

namespace qm::gallery {

std::optional<std::filesystem::path> gallery_cache_dir() {
  auto db = db::cache_db_path();
  if (!db) return std::nullopt;
  return std::filesystem::path(*db).replace_filename("gallery_cache");
}

}  // namespace qm::gallery
