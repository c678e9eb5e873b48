#include "gallery/photos_library_location.h"

#include "db/backup_folder.h"

namespace qm::gallery::gallery_photos_db {

bool is_available(const std::filesystem::path& backup_folder) {
  auto folder = db::BackupFolder::open(backup_folder);
  if (!folder) return false;
  for (const char* path : {"Library/PhotoData/Photos.sqlite", "Media/PhotoData/Photos.sqlite"}) {
    auto id = folder->file_id("CameraRollDomain", path);
    if (id && *id) return true;
  }
  return false;
}

}  // namespace qm::gallery::gallery_photos_db
