#include "whatsapp/wa_failed_store.h"

#include <filesystem>

#include "db/cache_db.h"
#include "logging/log.h"
#include "platform/files.h"
#include "whatsapp/models.h"

namespace qm::whatsapp {

namespace {

constexpr const char* kFailedLabel = "WhatsApp failed-media DB";

constexpr const char* kTable = R"sql(CREATE TABLE IF NOT EXISTS wa_failed_media (
                 user_id        TEXT    NOT NULL DEFAULT '',
                 message_id     TEXT    NOT NULL,
                 chat_jid       TEXT    NOT NULL,
                 file_path      TEXT    NOT NULL,
                 filename       TEXT    NOT NULL,
                 retry_count    INTEGER NOT NULL DEFAULT 0,
                 error_message  TEXT    NOT NULL DEFAULT '',
                 created_at_utc TEXT    NOT NULL DEFAULT (datetime('now')),
                 updated_at_utc TEXT    NOT NULL DEFAULT (datetime('now')),
                 PRIMARY KEY (user_id, message_id, chat_jid)
             );)sql";

// ?1..?6 the item's fields, ?7 the user.
constexpr const char* kUpsertHead = R"sql(INSERT INTO wa_failed_media
                 (user_id, message_id, chat_jid, file_path, filename, retry_count,
                  error_message, updated_at_utc)
             VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))
             ON CONFLICT(user_id, message_id, chat_jid) DO UPDATE SET
)sql";
constexpr const char* kUpsertTail = R"sql(
                 file_path      = excluded.file_path,
                 error_message  = excluded.error_message,
                 updated_at_utc = datetime('now'))sql";

AppError db_error(const char* context, const db::SqliteError& e) {
  return e.to_app_error("unknown", context);
}

// A table of an older version is keyed by (message id, chat JID) alone: rebuilt with
// the user in its key. Its rows keep their values under no account.
Result<void> rekey_legacy_table(db::Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return db_error("WA failed store init", r.error());
  auto fail = [&](const db::SqliteError& e) -> Result<void> {
    (void)db.exec("ROLLBACK");
    return db_error("WA failed store init", e);
  };
  auto has_user = db.query_i64(
      "SELECT COUNT(*) FROM pragma_table_info('wa_failed_media') WHERE name = 'user_id'");
  if (!has_user) return fail(has_user.error());
  if (has_user->value_or(0) > 0) {
    if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
    return {};
  }
  const std::string rebuild =
      "ALTER TABLE wa_failed_media RENAME TO wa_failed_media_legacy;" + std::string(kTable) +
      "INSERT OR IGNORE INTO wa_failed_media (user_id, message_id, chat_jid, file_path, filename, "
      "retry_count, "
      "error_message, created_at_utc, updated_at_utc) SELECT '', message_id, chat_jid, file_path, "
      "filename, "
      "retry_count, error_message, created_at_utc, updated_at_utc FROM wa_failed_media_legacy;"
      "DROP TABLE wa_failed_media_legacy;";
  if (auto r = db.exec(rebuild); !r) return fail(r.error());
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  logging::info(kWaDiag, "wa_failed_media: keyed legacy store by user, message id and chat JID");
  return {};
}

platform::Expected<WaFailedMediaItem, std::string> read_item(const db::Row& r) {
  WaFailedMediaItem i;
  i.message_id = QM_TRY(r.text(0));
  i.chat_jid = QM_TRY(r.text(1));
  i.file_path = QM_TRY(r.text(2));
  i.filename = QM_TRY(r.text(3));
  const auto count = QM_TRY(r.opt_i32(4));
  if (!count) return platform::Unexpected{std::string("retry_count is NULL")};
  i.retry_count = *count;
  i.error_message = QM_TRY(r.text(5));
  return i;
}

}  // namespace

std::string wa_stage_key(const std::string& user_id, const std::string& message_id,
                         const std::string& chat_jid) {
  return "wa_" + user_id + "_" + message_id + "_" + chat_jid;
}

Result<WaFailedMediaStore> WaFailedMediaStore::open(const std::string& db_path) {
  if (auto made = platform::create_private_dirs(std::filesystem::path(db_path).parent_path());
      !made)
    return AppError::io(error::code::kIoUnspecified,
                        "Cannot create db dir: " + made.error().message());
  auto db = QM_TRY(db::open_cache_db(db_path, kFailedLabel));
  if (auto r = db.exec(std::string("PRAGMA journal_mode=WAL;") + kTable); !r)
    return db_error("WA failed store init", r.error());
  QM_TRY(rekey_legacy_table(db));
  return WaFailedMediaStore(db_path);
}

WaFailedMediaStore WaFailedMediaStore::scoped(std::string user_id) const {
  WaFailedMediaStore s(db_path_);
  s.user_id_ = std::move(user_id);
  return s;
}

Result<void> WaFailedMediaStore::require_user() const {
  if (user_id_.empty()) return AppError::internal("WA failed store used without a signed-in user");
  return {};
}

Result<std::int64_t> WaFailedMediaStore::pending_count_all_accounts() const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto st =
      db.prepare("SELECT COUNT(*) FROM wa_failed_media WHERE retry_count < ?1 AND user_id != ''");
  if (!st) return db_error("WA pending_count", st.error());
  st->bind(1, kWaRetryLimit);
  auto more = st->step();
  if (!more) return db_error("WA pending_count", more.error());
  return sqlite3_column_int64(st->raw(), 0);
}

Result<std::vector<std::string>> WaFailedMediaStore::file_paths_all_accounts() const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto st = db.prepare("SELECT file_path FROM wa_failed_media");
  if (!st) return db_error("WA file_paths", st.error());
  return db::LoggedRows<std::string>::logged(
      *st, "wa_failed_store::file_paths",
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.text(0); });
}

Result<void> WaFailedMediaStore::upsert(const WaFailedMediaItem& item, bool keep_count) const {
  QM_TRY(require_user());
  const char* context = keep_count ? "WA save_failed_keep_count" : "WA save_failed";
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  const std::string sql = std::string(kUpsertHead) +
                          (keep_count ? "                 retry_count    = retry_count,"
                                      : "                 retry_count    = retry_count + 1,") +
                          kUpsertTail;
  auto st = db.prepare(sql);
  if (!st) return db_error(context, st.error());
  st->bind(1, item.message_id)
      .bind(2, item.chat_jid)
      .bind(3, item.file_path)
      .bind(4, item.filename)
      .bind(5, item.retry_count)
      .bind(6, item.error_message)
      .bind(7, user_id_);
  if (auto r = st->run(); !r) return db_error(context, r.error());
  return {};
}

Result<void> WaFailedMediaStore::save_failed(const WaFailedMediaItem& item) const {
  return upsert(item, false);
}

Result<void> WaFailedMediaStore::save_failed_keep_count(const WaFailedMediaItem& item) const {
  return upsert(item, true);
}

Result<WaFailedMediaStore::UserQuery> WaFailedMediaStore::user_query(const char* sql,
                                                                     const char* prepare_ctx,
                                                                     const char* query_ctx) const {
  QM_TRY(require_user());
  UserQuery q{QM_TRY(db::open_cache_db(db_path_, kFailedLabel)), {}};
  auto st = q.db.prepare(sql);
  if (!st) return db_error(prepare_ctx, st.error());
  q.st = std::move(st).value();
  q.st.bind(1, kWaRetryLimit).bind(2, user_id_);
  if (const auto& bad = q.st.bind_error()) return db_error(query_ctx, *bad);
  return q;
}

Result<std::int64_t> WaFailedMediaStore::pending_count() const {
  auto q = QM_TRY(
      user_query("SELECT COUNT(*) FROM wa_failed_media WHERE retry_count < ?1 AND user_id = ?2",
                 "WA pending_count", "WA pending_count"));
  auto more = q.st.step();
  if (!more) return db_error("WA pending_count", more.error());
  return sqlite3_column_int64(q.st.raw(), 0);
}

Result<std::vector<WaFailedMediaItem>> WaFailedMediaStore::load_retryable() const {
  auto q = QM_TRY(
      user_query("SELECT message_id, chat_jid, file_path, filename, retry_count, error_message\n"
                 "                 FROM wa_failed_media\n"
                 "                 WHERE retry_count < ?1 AND user_id = ?2",
                 "WA load_retryable prepare", "WA load_retryable query"));
  return db::LoggedRows<WaFailedMediaItem>::logged(q.st, "wa_failed_store::load_retryable",
                                                   read_item);
}

Result<std::map<std::string, std::int64_t>> WaFailedMediaStore::pending_by_chat() const {
  auto q =
      QM_TRY(user_query("SELECT chat_jid, COUNT(*) FROM wa_failed_media\n"
                        "                 WHERE retry_count < ?1 AND user_id = ?2\n"
                        "                 GROUP BY chat_jid",
                        "WA per-chat pending prepare", "WA per-chat pending"));
  using Entry = std::pair<std::string, std::int64_t>;
  const auto rows =
      db::LoggedRows<Entry>::logged(q.st, "wa_failed_store pending_by_chat",
                                    [](const db::Row& r) -> platform::Expected<Entry, std::string> {
                                      return Entry{QM_TRY(r.text(0)), QM_TRY(r.i64(1))};
                                    });
  return std::map<std::string, std::int64_t>(rows.begin(), rows.end());
}

Result<std::vector<std::string>> WaFailedMediaStore::prune_exhausted() const {
  auto q = QM_TRY(
      user_query("SELECT file_path FROM wa_failed_media WHERE retry_count >= ?1 AND user_id = ?2",
                 "WA prune prepare", "WA prune select"));
  auto paths = db::LoggedRows<std::string>::logged(
      q.st, "wa_failed_store::prune_exhausted",
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.text(0); });
  auto del = q.db.prepare("DELETE FROM wa_failed_media WHERE retry_count >= ?1 AND user_id = ?2");
  if (!del) return db_error("WA prune delete", del.error());
  del->bind(1, kWaRetryLimit).bind(2, user_id_);
  if (auto r = del->run(); !r) return db_error("WA prune delete", r.error());
  return paths;
}

Result<void> WaFailedMediaStore::remove_succeeded(const std::vector<WaMediaKey>& keys) const {
  if (keys.empty()) return {};
  QM_TRY(require_user());
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  if (auto r = db.exec("BEGIN"); !r) return db_error("WA remove_succeeded begin", r.error());
  auto fail = [&](const char* context, const db::SqliteError& e) -> Result<void> {
    (void)db.exec("ROLLBACK");
    return db_error(context, e);
  };
  {
    auto st = db.prepare(
        "DELETE FROM wa_failed_media WHERE message_id = ?1 AND chat_jid = ?2 AND user_id = ?3");
    if (!st) return fail("WA remove_succeeded exec", st.error());
    for (const auto& [message_id, chat_jid] : keys) {
      st->bind(1, message_id).bind(2, chat_jid).bind(3, user_id_);
      if (auto r = st->run(); !r) return fail("WA remove_succeeded exec", r.error());
      if (auto r = st->reset(); !r) return fail("WA remove_succeeded exec", r.error());
    }
  }
  if (auto r = db.exec("COMMIT"); !r) return fail("WA remove_succeeded commit", r.error());
  return {};
}

}  // namespace qm::whatsapp
