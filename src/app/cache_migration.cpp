#include "app/cache_migration.h"

#include "db/sqlite.h"
#include "logging/log.h"

namespace qm::app {
namespace {

void drop_retired(db::Database& db, const char* sql, const char* target) {
  auto r = db.exec(sql);
  if (r) {
    logging::info(target, "drop_legacy_upload_dedup_tables: ok", {{"sql", sql}});
  } else {
    logging::warn(target, "drop_legacy_upload_dedup_tables: DROP failed (non-fatal)",
                  {{"error", r.error().message}, {"sql", sql}});
  }
}

void wipe_gallery_table(db::Database& db, const char* table) {
  std::string count_sql = std::string("SELECT COUNT(*) FROM ") + table;
  std::string drop_sql = std::string("DROP TABLE IF EXISTS ") + table;
  auto count = db.query_i64(count_sql);
  std::int64_t rows = count && *count ? **count : -1;
  auto r = db.exec(drop_sql);
  std::string what = std::string("one-shot ") + table + " wipe: ";
  if (r) {
    logging::info("gallery_diag", what + "ok", {{"sql", drop_sql}, {"dropped_rows", rows}});
  } else {
    logging::warn("gallery_diag", what + "DROP failed (non-fatal)",
                  {{"error", r.error().message}, {"sql", drop_sql}, {"dropped_rows", rows}});
  }
}

}  // namespace

void drop_legacy_upload_dedup_tables(const std::string& db_path) {
  auto opened = db::Database::open(
      db_path, db::OpenOptions{.uri = true, .no_mutex = true, .busy_timeout_ms = 5000});
  if (!opened) {
    logging::warn("im_diag",
                  "drop_legacy_upload_dedup_tables: cannot open cache DB; skipping migration",
                  {{"error", opened.error().message}, {"path", logging::display(db_path)}});
    return;
  }
  db::Database& db = *opened;
  drop_retired(db, "DROP TABLE IF EXISTS uploaded_attachments", "im_diag");
  drop_retired(db, "DROP TABLE IF EXISTS wa_uploaded_media", "wa_diag");

  auto version = db.query_i64("PRAGMA user_version");
  if (!version) {
    logging::warn("gallery_diag",
                  "cache DB user_version probe failed; skipping gallery wipe migration",
                  {{"error", version.error().message}});
    return;
  }
  std::int64_t v = version->value_or(0);
  if (v >= kCacheSchemaVersion) return;
  logging::info("gallery_diag", "cache DB migration: stepping user_version",
                {{"from", v}, {"to", kCacheSchemaVersion}});
  if (v < 5) wipe_gallery_table(db, "gallery_synced_assets");
  if (v <= 5) wipe_gallery_table(db, "gallery_failed_media");
  auto bumped = db.exec("PRAGMA user_version = " + std::to_string(kCacheSchemaVersion) + ";");
  if (bumped) {
    logging::info("gallery_diag", "cache DB user_version bumped", {{"to", kCacheSchemaVersion}});
  } else {
    logging::warn("gallery_diag",
                  "cache DB user_version bump failed \u2014 the wipe may re-run next boot",
                  {{"error", bumped.error().message}});
  }
}

}  // namespace qm::app
