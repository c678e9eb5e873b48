#include "upload/forget_backup.h"

#include "db/cache_db.h"
#include "logging/log.h"
#include "upload/failed_store.h"

namespace qm::upload {

void forget_backup_retries(const std::filesystem::path& backup_path) {
  auto cache = db::cache_db_path();
  if (!cache) {
    logging::warn("backup_delete",
                  "delete_backup: cache DB path unavailable \u2014 retry queue not cleaned",
                  {{"error", cache.error().fmt()}});
    return;
  }
  auto store = FailedAttachmentStore::open(*cache);
  if (!store) {
    logging::debug("backup_delete",
                   "delete_backup: failed to open failed_store, continuing with folder deletion");
    return;
  }
  if (auto r = store->delete_by_backup_path(backup_path.string()); !r) {
    logging::warn("backup_delete",
                  "delete_backup: failed to clean failed_store, continuing with folder deletion",
                  {{"error", r.error().fmt()}, {"backup_path", logging::display(backup_path)}});
  }
}

}  // namespace qm::upload
