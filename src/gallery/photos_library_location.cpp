#include "gallery/photos_library_location.h"

#include "db/backup_folder.h"
#include "gallery/gallery_photos_db.h"

namespace qm::gallery::gallery_photos_db {

bool is_available(const std::filesystem::path& backup_folder) {
  auto folder = db::BackupFolder::open(backup_folder);
  if (!folder) return false;
  for (const char* path : kPhotosRelPaths) {
    auto id = folder->file_id(kCameraRollDomain, path);
    if (id && *id) return true;
  }
  return false;
}

}  // namespace qm::gallery::gallery_photos_db
