#include "gallery/gallery_checkpoint_store.h"

#include "db/cache_db.h"

namespace qm::gallery {

namespace {
constexpr const char* kLabel = "gallery checkpoint DB";
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS gallery_checkpoint (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "last_synced_at TEXT, "
    "last_photo_count INTEGER NOT NULL DEFAULT 0, updated_at_utc TEXT NOT NULL DEFAULT "
    "(datetime('now')));"
    "PRAGMA journal_mode=WAL;";
}  // namespace

Result<GalleryCheckpointStore> GalleryCheckpointStore::open(const std::string& db_path) {
  auto db = QM_TRY(db::open_cache_db(db_path, kLabel));
  if (auto r = db.exec(kCreate); !r)
    return r.error().to_app_error("unknown", "Gallery checkpoint store init");
  return GalleryCheckpointStore(db_path);
}

Result<void> GalleryCheckpointStore::record_success(std::int64_t count) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare(
      "INSERT INTO gallery_checkpoint (id, last_synced_at, last_photo_count, updated_at_utc) "
      "VALUES (1, "
      "datetime('now'), ?1, datetime('now')) ON CONFLICT(id) DO UPDATE SET last_synced_at = "
      "datetime('now'), "
      "last_photo_count = excluded.last_photo_count, updated_at_utc = datetime('now')");
  if (!st) return st.error().to_app_error("unknown", "Gallery checkpoint record");
  st->bind(1, count);
  if (auto r = st->run(); !r) return r.error().to_app_error("unknown", "Gallery checkpoint record");
  return {};
}

Result<std::pair<std::optional<std::string>, std::int64_t>> GalleryCheckpointStore::read() const {
  using Out = std::pair<std::optional<std::string>, std::int64_t>;
  auto db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st =
      db.prepare("SELECT last_synced_at, last_photo_count FROM gallery_checkpoint WHERE id = 1");
  if (!st) return Out{std::nullopt, 0};
  auto more = st->step();
  if (!more || !*more) return Out{std::nullopt, 0};
  auto at = st->row().opt_text(0);
  auto n = st->row().i64(1);
  if (!at || !n) return Out{std::nullopt, 0};
  return Out{std::move(at).value(), *n};
}

}  // namespace qm::gallery
