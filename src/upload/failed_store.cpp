#include "upload/failed_store.h"

#include "db/cache_db.h"
#include "logging/log.h"
#include "media/retry_stage.h"

namespace qm::upload {

namespace {

constexpr const char* kLabel = "cache DB";

// The key holds the user and the backup beside the attachment id: ids are only unique
// within one phone's database, and a row must never be retried for another account.
constexpr const char* kCreateSql = R"sql(
CREATE TABLE IF NOT EXISTS failed_attachments (
  user_id        TEXT    NOT NULL DEFAULT '',
  attachment_id  INTEGER NOT NULL,
  message_id     INTEGER NOT NULL,
  chat_id        TEXT    NOT NULL,
  file_path      TEXT    NOT NULL,
  filename       TEXT    NOT NULL,
  mime_type      TEXT,
  retry_count    INTEGER NOT NULL DEFAULT 0,
  error_message  TEXT    NOT NULL DEFAULT '',
  state          TEXT    NOT NULL DEFAULT 'failed',
  backup_path    TEXT    NOT NULL DEFAULT '',
  latitude       REAL,
  longitude      REAL,
  created_at_utc TEXT    NOT NULL DEFAULT (datetime('now')),
  updated_at_utc TEXT    NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (user_id, backup_path, attachment_id)
);
PRAGMA journal_mode = WAL;
)sql";

AppError db_error(const char* prefix, const db::SqliteError& e) {
  return AppError::database("unknown", std::string(prefix) + e.message);
}

// Adds a column an older table lacks; a concurrent open that added it first is fine.
Result<void> widen(db::Database& db, const char* column, const std::string& alter_sql,
                   const char* added_msg, const char* raced_msg) {
  auto st =
      db.prepare("SELECT COUNT(*) FROM pragma_table_info('failed_attachments') WHERE name = ?1");
  if (!st) return db_error("Failed store pragma_table_info: ", st.error());
  st->bind(1, column);
  auto has = st->step();
  if (!has) return db_error("Failed store pragma_table_info: ", has.error());
  if (*has && sqlite3_column_int64(st->raw(), 0) > 0) return {};
  auto added = db.exec(alter_sql);
  if (!added) {
    if (added.error().message.find("duplicate column name") != std::string::npos) {
      logging::debug("im_diag", raced_msg);
      return {};
    }
    return db_error("Failed store ALTER: ", added.error());
  }
  logging::info("im_diag", added_msg);
  return {};
}

}  // namespace

Result<FailedAttachmentStore> FailedAttachmentStore::open(const std::string& db_path) {
  db::Database db = QM_TRY(db::open_cache_db(db_path, kLabel));
  if (auto r = db.exec(kCreateSql); !r) return db_error("Failed store init: ", r.error());
  QM_TRY(widen(db, "state",
               "ALTER TABLE failed_attachments ADD COLUMN state TEXT NOT NULL DEFAULT 'failed'",
               "failed_attachments: added missing `state` column on legacy store",
               "failed_attachments: state column already added by concurrent open() \u2014 no-op"));
  QM_TRY(widen(
      db, "backup_path",
      "ALTER TABLE failed_attachments ADD COLUMN backup_path TEXT NOT NULL DEFAULT ''",
      "failed_attachments: added missing `backup_path` column on legacy store",
      "failed_attachments: backup_path column already added by concurrent open() \u2014 no-op"));
  QM_TRY(widen(
      db, "user_id", "ALTER TABLE failed_attachments ADD COLUMN user_id TEXT NOT NULL DEFAULT ''",
      "failed_attachments: added missing `user_id` column on legacy store",
      "failed_attachments: user_id column already added by concurrent open() \u2014 no-op"));
  // Present on every table of a later version; failing here only means they exist.
  (void)db.exec("ALTER TABLE failed_attachments ADD COLUMN latitude REAL");
  (void)db.exec("ALTER TABLE failed_attachments ADD COLUMN longitude REAL");
  return FailedAttachmentStore(db_path);
}

Result<void> FailedAttachmentStore::delete_by_backup_path(const std::string& backup_path) const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare("SELECT file_path FROM failed_attachments WHERE backup_path = ?1");
  if (!st) return db_error("Failed store backup-path query: ", st.error());
  st->bind(1, backup_path);
  const auto paths = db::LoggedRows<std::string>::logged(
      *st, "failed_store::delete_by_backup_path",
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.text(0); });
  for (const auto& p : paths) media::remove_staged(p);
  auto del = db.prepare("DELETE FROM failed_attachments WHERE backup_path = ?1");
  if (!del) return db_error("Failed store delete by backup_path: ", del.error());
  del->bind(1, backup_path);
  if (auto r = del->run(); !r) return db_error("Failed store delete by backup_path: ", r.error());
  return {};
}

}  // namespace qm::upload
