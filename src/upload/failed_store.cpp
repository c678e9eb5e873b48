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

// A table of an older version is keyed by the attachment id alone; it is rebuilt with
// the user and the backup in its key (rows keep their values, legacy rows an empty user).
Result<void> rekey_legacy_table(db::Database& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM pragma_table_info('failed_attachments') WHERE pk > 0");
  if (!st) return db_error("Failed store pragma_table_info: ", st.error());
  auto has = st->step();
  if (!has) return db_error("Failed store pragma_table_info: ", has.error());
  if (*has && sqlite3_column_int64(st->raw(), 0) >= 3) return {};
  *st = db::Statement();
  const std::string create = std::string(kCreateSql);
  const std::string rebuild =
      "BEGIN IMMEDIATE;"
      "ALTER TABLE failed_attachments RENAME TO failed_attachments_legacy;" +
      create.substr(0, create.find("PRAGMA")) +
      "INSERT OR IGNORE INTO failed_attachments (user_id, attachment_id, message_id, chat_id, "
      "file_path, filename, "
      "mime_type, retry_count, error_message, state, backup_path, latitude, longitude, "
      "created_at_utc, "
      "updated_at_utc) SELECT user_id, attachment_id, message_id, chat_id, file_path, filename, "
      "mime_type, "
      "retry_count, error_message, state, backup_path, latitude, longitude, created_at_utc, "
      "updated_at_utc FROM "
      "failed_attachments_legacy;"
      "DROP TABLE failed_attachments_legacy;"
      "COMMIT;";
  if (auto r = db.exec(rebuild); !r) {
    (void)db.exec("ROLLBACK");
    return db_error("Failed store ALTER: ", r.error());
  }
  logging::info("im_diag",
                "failed_attachments: keyed legacy store by user, backup and attachment id");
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
  QM_TRY(rekey_legacy_table(db));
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

FailedAttachmentStore FailedAttachmentStore::scoped(std::string user_id) const {
  FailedAttachmentStore s(db_path_);
  s.user_id_ = std::move(user_id);
  return s;
}

namespace {

// ?1 the retry limit, ?2 the user.
constexpr const char* kRetryable = "(state = 'pending' OR (state = 'failed' AND retry_count < ?1))";

constexpr const char* kUpsertFailed =
    "INSERT INTO failed_attachments (user_id, attachment_id, message_id, chat_id, file_path, "
    "filename, mime_type, "
    "retry_count, error_message, state, backup_path, latitude, longitude, created_at_utc, "
    "updated_at_utc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'failed', ?10, ?11, ?12, datetime('now'), "
    "datetime('now')) "
    "ON CONFLICT(user_id, backup_path, attachment_id) DO UPDATE SET state = 'failed', "
    "retry_count = excluded.retry_count, error_message = excluded.error_message, file_path = "
    "excluded.file_path, "
    "latitude = excluded.latitude, longitude = excluded.longitude, updated_at_utc = "
    "datetime('now')";
constexpr const char* kUpsertKeepCount =
    "INSERT INTO failed_attachments (user_id, attachment_id, message_id, chat_id, file_path, "
    "filename, mime_type, "
    "retry_count, error_message, state, backup_path, latitude, longitude, created_at_utc, "
    "updated_at_utc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'failed', ?10, ?11, ?12, datetime('now'), "
    "datetime('now')) "
    "ON CONFLICT(user_id, backup_path, attachment_id) DO UPDATE SET state = 'failed', "
    "error_message = excluded.error_message, file_path = excluded.file_path, latitude = "
    "excluded.latitude, "
    "longitude = excluded.longitude, updated_at_utc = datetime('now')";
constexpr const char* kUpsertSeed =
    "INSERT INTO failed_attachments (user_id, attachment_id, message_id, chat_id, file_path, "
    "filename, mime_type, "
    "retry_count, error_message, state, backup_path, latitude, longitude, created_at_utc, "
    "updated_at_utc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, '', 'pending', ?10, ?11, ?12, datetime('now'), "
    "datetime('now')) "
    "ON CONFLICT(user_id, backup_path, attachment_id) DO UPDATE SET state = 'pending', "
    "error_message = '', "
    "latitude = excluded.latitude, longitude = excluded.longitude, updated_at_utc = "
    "datetime('now')";

platform::Expected<FailedAttachment, std::string> read_row(const db::Row& r) {
  FailedAttachment a;
  a.attachment_id = QM_TRY(r.i64(0));
  a.message_id = QM_TRY(r.i64(1));
  a.chat_id = QM_TRY(r.text(2));
  a.file_path = QM_TRY(r.text(3));
  a.filename = QM_TRY(r.text(4));
  a.mime_type = QM_TRY(r.opt_text(5));
  const std::int64_t count = QM_TRY(r.i64(6));
  if (count < INT32_MIN || count > INT32_MAX) return std::string("retry_count out of range");
  a.retry_count = static_cast<std::int32_t>(count);
  a.error_message = QM_TRY(r.text(7));
  a.backup_path = QM_TRY(r.text(8));
  if (!r.is_null(9)) a.latitude = QM_TRY(r.f64(9));
  if (!r.is_null(10)) a.longitude = QM_TRY(r.f64(10));
  return a;
}

}  // namespace

Result<void> FailedAttachmentStore::upsert(Upsert mode,
                                           const std::vector<FailedAttachment>& rows) const {
  if (mode == Upsert::Seed && rows.empty()) return {};
  const char* prepare_msg = mode == Upsert::Failed      ? "Failed store save prepare: "
                            : mode == Upsert::KeepCount ? "Failed store keep-count prepare: "
                                                        : "Failed store seed prepare: ";
  const char* run_msg = mode == Upsert::Failed      ? "Failed store save: "
                        : mode == Upsert::KeepCount ? "Failed store keep-count save: "
                                                    : "Failed store seed: ";
  const char* sql = mode == Upsert::Failed      ? kUpsertFailed
                    : mode == Upsert::KeepCount ? kUpsertKeepCount
                                                : kUpsertSeed;
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return db_error("Failed store begin: ", r.error());
  auto fail = [&](AppError e) -> Result<void> {
    if (!sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK");
    return e;
  };
  {
    auto st = db.prepare(sql);
    if (!st) return fail(db_error(prepare_msg, st.error()));
    for (const auto& a : rows) {
      st->bind(1, user_id_)
          .bind(2, a.attachment_id)
          .bind(3, a.message_id)
          .bind(4, a.chat_id)
          .bind(5, a.file_path)
          .bind(6, a.filename)
          .bind(7, a.mime_type)
          .bind(10, a.backup_path)
          .bind(11, a.latitude)
          .bind(12, a.longitude);
      if (mode != Upsert::Seed)
        st->bind(8, static_cast<std::int64_t>(a.retry_count)).bind(9, a.error_message);
      if (auto r = st->run(); !r) return fail(db_error(run_msg, r.error()));
      if (auto r = st->reset(); !r) return fail(db_error(run_msg, r.error()));
    }
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(db_error("Failed store commit: ", r.error()));
  return {};
}

Result<void> FailedAttachmentStore::save_failed(const std::vector<FailedAttachment>& rows) {
  return upsert(Upsert::Failed, rows);
}
Result<void> FailedAttachmentStore::save_failed_keep_count(
    const std::vector<FailedAttachment>& rows) {
  return upsert(Upsert::KeepCount, rows);
}
Result<void> FailedAttachmentStore::seed_pending_batch(const std::vector<FailedAttachment>& rows) {
  return upsert(Upsert::Seed, rows);
}

Result<void> FailedAttachmentStore::remove_succeeded(const std::vector<AttachmentKey>& keys) {
  if (keys.empty()) return {};
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto tx = db::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return db_error("Failed store begin: ", tx.error());
  auto st = db.prepare(
      "DELETE FROM failed_attachments WHERE user_id = ?1 AND backup_path = ?2 AND attachment_id = "
      "?3");
  if (!st) return db_error("Failed store remove: ", st.error());
  for (const auto& k : keys) {
    st->bind(1, user_id_).bind(2, k.backup_path).bind(3, k.attachment_id);
    if (auto r = st->run(); !r) return db_error("Failed store remove: ", r.error());
    if (auto r = st->reset(); !r) return db_error("Failed store remove: ", r.error());
  }
  *st = db::Statement();
  if (auto r = tx->commit(); !r) return db_error("Failed store commit: ", r.error());
  return {};
}

Result<void> FailedAttachmentStore::set_retry_count(const AttachmentKey& key,
                                                    std::int32_t retry_count) const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare(
      "UPDATE failed_attachments SET retry_count = ?1, state = 'failed', updated_at_utc = "
      "datetime('now') "
      "WHERE user_id = ?2 AND backup_path = ?3 AND attachment_id = ?4");
  if (!st) return db_error("Failed store set_retry_count: ", st.error());
  st->bind(1, static_cast<std::int64_t>(retry_count))
      .bind(2, user_id_)
      .bind(3, key.backup_path)
      .bind(4, key.attachment_id);
  if (auto r = st->run(); !r) return db_error("Failed store set_retry_count: ", r.error());
  return {};
}

Result<std::vector<FailedAttachment>> FailedAttachmentStore::load_retryable() const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare(
      std::string(
          "SELECT attachment_id, message_id, chat_id, file_path, filename, mime_type, "
          "retry_count, error_message, backup_path, latitude, longitude FROM failed_attachments "
          "WHERE user_id = ?2 AND ") +
      kRetryable + " ORDER BY created_at_utc ASC");
  if (!st) return db_error("Failed store load prepare: ", st.error());
  st->bind(1, kFailedRetryLimit).bind(2, user_id_);
  return db::LoggedRows<FailedAttachment>::logged(*st, "failed_store::load_retryable", read_row);
}

namespace {
// ?2 is bound to `user` when one is given (the query counts every user's rows else).
Result<std::int64_t> count_query(const std::string& path, const std::string& sql,
                                 const std::optional<std::string>& user, const char* msg) {
  db::Database db = QM_TRY(db::open_cache_db(path, kLabel));
  auto st = db.prepare(sql);
  if (!st) return db_error(msg, st.error());
  st->bind(1, kFailedRetryLimit);
  if (user) st->bind(2, *user);
  auto has = st->step();
  if (!has) return db_error(msg, has.error());
  if (!*has) return std::int64_t{0};
  return static_cast<std::int64_t>(sqlite3_column_int64(st->raw(), 0));
}
}  // namespace

Result<std::int64_t> FailedAttachmentStore::pending_count() const {
  return count_query(
      db_path_, "SELECT COUNT(*) FROM failed_attachments WHERE retry_count < ?1 AND user_id = ?2",
      user_id_, "Failed store count: ");
}

Result<std::int64_t> FailedAttachmentStore::count_pending_or_failed() const {
  return count_query(
      db_path_,
      std::string("SELECT COUNT(*) FROM failed_attachments WHERE user_id = ?2 AND ") + kRetryable,
      user_id_, "Failed store pending+failed count: ");
}

Result<std::int64_t> FailedAttachmentStore::count_pending_or_failed_all_accounts() const {
  return count_query(db_path_,
                     std::string("SELECT COUNT(*) FROM failed_attachments WHERE ") + kRetryable,
                     std::nullopt, "Failed store pending+failed count of every account: ");
}

Result<std::map<std::string, std::int64_t>> FailedAttachmentStore::pending_by_chat() const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare(
      std::string("SELECT chat_id, COUNT(*) FROM failed_attachments WHERE user_id = ?2 AND ") +
      kRetryable + " GROUP BY chat_id");
  if (!st) return db_error("Failed store per-chat count prepare: ", st.error());
  st->bind(1, kFailedRetryLimit).bind(2, user_id_);
  using Entry = std::pair<std::string, std::int64_t>;
  auto rows =
      db::LoggedRows<Entry>::logged(*st, "failed_store pending_by_chat",
                                    [](const db::Row& r) -> platform::Expected<Entry, std::string> {
                                      return Entry{QM_TRY(r.text(0)), QM_TRY(r.i64(1))};
                                    });
  return std::map<std::string, std::int64_t>(rows.begin(), rows.end());
}

Result<std::vector<std::string>> FailedAttachmentStore::file_paths() const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st =
      db.prepare(user_id_.empty() ? "SELECT file_path FROM failed_attachments"
                                  : "SELECT file_path FROM failed_attachments WHERE user_id = ?1");
  if (!st) return db_error("Failed store file paths prepare: ", st.error());
  if (!user_id_.empty()) st->bind(1, user_id_);
  return db::LoggedRows<std::string>::logged(
      *st, "failed_store::file_paths",
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.text(0); });
}

Result<std::vector<std::string>> FailedAttachmentStore::prune_exhausted() const {
  db::Database db = QM_TRY(db::open_cache_db(db_path_, kLabel));
  auto st = db.prepare(
      "SELECT file_path FROM failed_attachments WHERE state = 'failed' AND retry_count >= ?1 AND "
      "user_id = ?2");
  if (!st) return db_error("Failed store prune prepare: ", st.error());
  st->bind(1, kFailedRetryLimit).bind(2, user_id_);
  auto paths = db::LoggedRows<std::string>::logged(
      *st, "failed_store::prune_exhausted",
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.text(0); });
  auto del = db.prepare(
      "DELETE FROM failed_attachments WHERE state = 'failed' AND retry_count >= ?1 AND user_id = "
      "?2");
  if (!del) return db_error("Failed store prune delete: ", del.error());
  del->bind(1, kFailedRetryLimit).bind(2, user_id_);
  if (auto r = del->run(); !r) return db_error("Failed store prune delete: ", r.error());
  return paths;
}

}  // namespace qm::upload
