#include "gallery/gallery_failed_store.h"

#include "db/cache_db.h"
#include "db/logged_rows.h"
#include "logging/log.h"

namespace qm::gallery {

namespace {

constexpr const char* kFailedLabel = "gallery failed store";
constexpr const char* kOp = "unknown";
constexpr const char* kFailedCreate =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS gallery_failed_media (user_id TEXT NOT NULL, asset_id TEXT NOT "
    "NULL, backup_path "
    "TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL, filename TEXT NOT NULL, taken_at TEXT NOT "
    "NULL, retry_count "
    "INTEGER NOT NULL DEFAULT 0, error_message TEXT NOT NULL DEFAULT '', sha256 TEXT, latitude "
    "REAL, longitude REAL, "
    "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc TEXT NOT NULL DEFAULT "
    "(datetime('now')), "
    "PRIMARY KEY (user_id, asset_id));";
constexpr const char* kUpsert =
    "INSERT INTO gallery_failed_media (user_id, asset_id, backup_path, file_path, filename, "
    "taken_at, retry_count, "
    "error_message, sha256, latitude, longitude, updated_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, "
    "datetime('now')) ON CONFLICT(user_id, asset_id) DO UPDATE SET backup_path = "
    "excluded.backup_path, file_path = "
    "excluded.file_path, retry_count = retry_count + 1, error_message = excluded.error_message, "
    "sha256 = "
    "COALESCE(excluded.sha256, sha256), latitude = COALESCE(excluded.latitude, latitude), "
    "longitude = "
    "COALESCE(excluded.longitude, longitude), updated_at_utc = datetime('now')";

void bind_item(db::Statement& st, const std::string& user, const GalleryFailedMediaItem& it) {
  st.bind(1, user)
      .bind(2, it.asset_id)
      .bind(3, it.backup_path)
      .bind(4, it.file_path)
      .bind(5, it.filename)
      .bind(6, it.taken_at)
      .bind(7, static_cast<std::int64_t>(it.retry_count))
      .bind(8, it.error_message)
      .bind(9, it.sha256)
      .bind(10, it.latitude)
      .bind(11, it.longitude);
}

platform::Expected<GalleryFailedMediaItem, std::string> read_item(const db::Row& r) {
  GalleryFailedMediaItem it;
  it.asset_id = QM_TRY(r.text(0));
  it.backup_path = QM_TRY(r.text(1));
  it.file_path = QM_TRY(r.text(2));
  it.filename = QM_TRY(r.text(3));
  it.taken_at = QM_TRY(r.text(4));
  auto count = QM_TRY(r.opt_i32(5));
  if (!count) return platform::Unexpected{std::string("retry_count is NULL")};
  it.retry_count = *count;
  it.error_message = QM_TRY(r.text(6));
  it.sha256 = QM_TRY(r.opt_text(7));
  if (!r.is_null(8)) it.latitude = QM_TRY(r.f64(8));
  if (!r.is_null(9)) it.longitude = QM_TRY(r.f64(9));
  return it;
}

// One COUNT(*) with its parameters bound in order.
template <class... Args>
Result<std::int64_t> count(const std::string& db_path, const char* sql, const char* context,
                           const Args&... args) {
  auto db = QM_TRY(db::open_cache_db(db_path, kFailedLabel));
  auto st = db.prepare(sql);
  if (!st) return st.error().to_app_error(kOp, context);
  int i = 0;
  (st->bind(++i, args), ...);
  auto more = st->step();
  if (!more) return more.error().to_app_error(kOp, context);
  if (!*more) return std::int64_t{0};
  auto n = st->row().i64(0);
  if (!n) return AppError::database(kOp, std::string(context) + ": " + n.error());
  return *n;
}

}  // namespace

Result<GalleryFailedMediaStore> GalleryFailedMediaStore::open(const std::string& db_path,
                                                              std::string user_id) {
  auto db = QM_TRY(db::open_cache_db(db_path, kFailedLabel));
  if (auto r = db.exec(kFailedCreate); !r)
    return r.error().to_app_error(kOp, "Gallery failed store init");
  const std::pair<const char*, const char*> columns[] = {
      {"backup_path",
       "ALTER TABLE gallery_failed_media ADD COLUMN backup_path TEXT NOT NULL DEFAULT ''"},
      {"sha256", "ALTER TABLE gallery_failed_media ADD COLUMN sha256 TEXT"},
      {"latitude", "ALTER TABLE gallery_failed_media ADD COLUMN latitude REAL"},
      {"longitude", "ALTER TABLE gallery_failed_media ADD COLUMN longitude REAL"},
  };
  for (const auto& [col, sql] : columns)
    QM_TRY(db::add_column_if_missing(db, "gallery_failed_media", col, sql));
  if (auto orphans =
          db.query_i64("SELECT COUNT(*) FROM gallery_failed_media WHERE backup_path = ''");
      orphans && orphans->value_or(0) > 0) {
    logging::info("gallery_diag",
                  "gallery_failed_media: pre-migration rows with no backup_path \u2014 these won't "
                  "be retried "
                  "automatically and won't appear in the SourcePicker count for any backup",
                  {{"orphan_rows", orphans->value_or(0)}});
  }
  return GalleryFailedMediaStore(db_path, std::move(user_id));
}

Result<void> GalleryFailedMediaStore::save_failed(const GalleryFailedMediaItem& item) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto st = db.prepare(kUpsert);
  if (!st) return st.error().to_app_error(kOp, "Gallery save_failed");
  bind_item(*st, user_id_, item);
  if (auto r = st->run(); !r) return r.error().to_app_error(kOp, "Gallery save_failed");
  return {};
}

Result<void> GalleryFailedMediaStore::save_failed_all(
    const std::vector<GalleryFailedMediaItem>& items) const {
  if (items.empty()) return {};
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto tx = db::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return tx.error().to_app_error(kOp, "Gallery save_failed");
  auto st = db.prepare(kUpsert);
  if (!st) return st.error().to_app_error(kOp, "Gallery save_failed");
  for (const auto& item : items) {
    if (auto r = st->reset(); !r) return r.error().to_app_error(kOp, "Gallery save_failed");
    bind_item(*st, user_id_, item);
    if (auto r = st->run(); !r) return r.error().to_app_error(kOp, "Gallery save_failed");
  }
  if (auto r = tx->commit(); !r) return r.error().to_app_error(kOp, "Gallery save_failed");
  return {};
}

Result<std::vector<GalleryFailedMediaItem>> GalleryFailedMediaStore::load_retryable(
    const std::string& backup_path) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto st = db.prepare(
      "SELECT asset_id, backup_path, file_path, filename, taken_at, retry_count, error_message, "
      "sha256, latitude, "
      "longitude FROM gallery_failed_media WHERE retry_count < ?1 AND backup_path = ?2 AND user_id "
      "= ?3");
  if (!st) return st.error().to_app_error(kOp, "Gallery load_retryable prepare");
  st->bind(1, kGalleryRetryLimit).bind(2, backup_path).bind(3, user_id_);
  if (auto bad = st->bind_error()) return bad->to_app_error(kOp, "Gallery load_retryable query");
  return db::LoggedRows<GalleryFailedMediaItem>::logged(*st, "gallery_failed_store::load_retryable",
                                                        read_item);
}

Result<void> GalleryFailedMediaStore::remove_succeeded(const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto tx = db::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return tx.error().to_app_error(kOp, "Gallery remove_succeeded begin");
  auto st = db.prepare("DELETE FROM gallery_failed_media WHERE asset_id = ?1 AND user_id = ?2");
  if (!st) return st.error().to_app_error(kOp, "Gallery remove_succeeded exec");
  for (const auto& id : ids) {
    if (auto r = st->reset(); !r)
      return r.error().to_app_error(kOp, "Gallery remove_succeeded exec");
    st->bind(1, id).bind(2, user_id_);
    if (auto r = st->run(); !r) return r.error().to_app_error(kOp, "Gallery remove_succeeded exec");
  }
  if (auto r = tx->commit(); !r)
    return r.error().to_app_error(kOp, "Gallery remove_succeeded commit");
  return {};
}

Result<std::int64_t> GalleryFailedMediaStore::pending_count() const {
  return count(db_path_,
               "SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count < ?1 AND user_id = ?2",
               "Gallery pending_count", kGalleryRetryLimit, user_id_);
}

Result<std::int64_t> GalleryFailedMediaStore::pending_count_for_backup(
    const std::string& backup_path) const {
  return count(db_path_,
               "SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count < ?1 AND backup_path = "
               "?2 AND user_id = ?3",
               "Gallery pending_count_for_backup", kGalleryRetryLimit, backup_path, user_id_);
}

Result<std::int64_t> GalleryFailedMediaStore::total_count() const {
  return count(db_path_, "SELECT COUNT(*) FROM gallery_failed_media WHERE user_id = ?1",
               "Gallery total_count", user_id_);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> GalleryFailedMediaStore::top_reasons(
    std::int64_t limit) const {
  using Reason = std::pair<std::string, std::int64_t>;
  auto db = QM_TRY(db::open_cache_db(db_path_, kFailedLabel));
  auto st = db.prepare(
      "SELECT error_message, COUNT(*) AS cnt FROM gallery_failed_media WHERE error_message <> '' "
      "AND user_id = ?2 "
      "GROUP BY error_message ORDER BY cnt DESC LIMIT ?1");
  if (!st) return st.error().to_app_error(kOp, "Gallery top_reasons prepare");
  st->bind(1, limit).bind(2, user_id_);
  if (auto bad = st->bind_error()) return bad->to_app_error(kOp, "Gallery top_reasons query");
  return db::LoggedRows<Reason>::logged(
      *st, "gallery_failed_store::top_reasons",
      [](const db::Row& r) -> platform::Expected<Reason, std::string> {
        auto text = QM_TRY(r.text(0));
        auto n = QM_TRY(r.i64(1));
        return Reason{std::move(text), n};
      });
}

}  // namespace qm::gallery
