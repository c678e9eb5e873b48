#include "gallery/gallery_synced_store.h"

#include "db/cache_db.h"
#include "db/logged_rows.h"
#include "logging/log.h"

namespace qm::gallery {

namespace {
constexpr const char* kSyncedLabel = "gallery synced store";
constexpr const char* kSyncedOp = "unknown";
constexpr const char* kSyncedCreate =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS gallery_synced_assets (user_id TEXT NOT NULL, sha256 TEXT NOT "
    "NULL, asset_id TEXT NOT "
    "NULL, synced_at_utc TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (user_id, sha256, "
    "asset_id));";
}  // namespace

Result<GallerySyncedStore> GallerySyncedStore::open(const std::string& db_path,
                                                    std::string user_id) {
  auto db = QM_TRY(db::open_cache_db(db_path, kSyncedLabel));
  if (auto r = db.exec(kSyncedCreate); !r)
    return r.error().to_app_error(kSyncedOp, "Gallery synced store init");
  return GallerySyncedStore(db_path, std::move(user_id));
}

Result<void> GallerySyncedStore::record_uploaded(
    const std::vector<GallerySyncedRecord>& records) const {
  if (records.empty()) return {};
  auto db = QM_TRY(db::open_cache_db(db_path_, kSyncedLabel));
  auto tx = db::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return tx.error().to_app_error(kSyncedOp, "Gallery synced begin");
  auto st = db.prepare(
      "INSERT OR IGNORE INTO gallery_synced_assets (user_id, sha256, asset_id, synced_at_utc) "
      "VALUES (?1, ?2, ?3, "
      "datetime('now'))");
  if (!st) return st.error().to_app_error(kSyncedOp, "Gallery synced exec");
  for (const auto& r : records) {
    if (auto x = st->reset(); !x) return x.error().to_app_error(kSyncedOp, "Gallery synced exec");
    st->bind(1, user_id_).bind(2, r.sha256).bind(3, r.asset_id);
    if (auto x = st->run(); !x) return x.error().to_app_error(kSyncedOp, "Gallery synced exec");
  }
  if (auto x = tx->commit(); !x) return x.error().to_app_error(kSyncedOp, "Gallery synced commit");
  return {};
}

Result<std::unordered_set<std::string>> GallerySyncedStore::column_set(
    const char* sql, const char* prepare_ctx, const char* query_ctx) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kSyncedLabel));
  auto st = db.prepare(sql);
  if (!st) return st.error().to_app_error(kSyncedOp, prepare_ctx);
  st->bind(1, user_id_);
  if (auto bad = st->bind_error()) return bad->to_app_error(kSyncedOp, query_ctx);
  std::unordered_set<std::string> out;
  // A row that isn't text is skipped; a failing step ends the read with what was read.
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    if (auto v = st->row().text(0)) out.insert(std::move(v).value());
  }
  return out;
}

Result<std::unordered_set<std::string>> GallerySyncedStore::synced_sha_set() const {
  return column_set("SELECT DISTINCT sha256 FROM gallery_synced_assets WHERE user_id = ?1",
                    "Gallery synced_sha_set prepare", "Gallery synced_sha_set query");
}

Result<std::unordered_set<std::string>> GallerySyncedStore::synced_asset_id_set() const {
  return column_set("SELECT DISTINCT asset_id FROM gallery_synced_assets WHERE user_id = ?1",
                    "Gallery synced asset set prepare", "Gallery synced asset set query");
}

Result<std::uint64_t> GallerySyncedStore::prune_to_server_set(
    const std::unordered_set<std::string>& server_ids) const {
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> rows;
  {
    auto db = QM_TRY(db::open_cache_db(db_path_, kSyncedLabel));
    auto st = db.prepare("SELECT sha256, asset_id FROM gallery_synced_assets WHERE user_id = ?1");
    if (!st) return st.error().to_app_error(kSyncedOp, "Gallery prune read prepare");
    st->bind(1, user_id_);
    if (auto bad = st->bind_error())
      return bad->to_app_error(kSyncedOp, "Gallery prune read query");
    rows = db::LoggedRows<Pair>::logged(
        *st, "gallery prune read", [](const db::Row& r) -> platform::Expected<Pair, std::string> {
          auto sha = QM_TRY(r.text(0));
          auto id = QM_TRY(r.text(1));
          return Pair{std::move(sha), std::move(id)};
        });
  }
  std::unordered_set<std::string> keep_hashes;
  for (const auto& [sha, id] : rows) {
    if (server_ids.contains(id)) keep_hashes.insert(sha);
  }
  std::vector<const Pair*> doomed;
  for (const auto& row : rows) {
    if (!server_ids.contains(row.second) && !keep_hashes.contains(row.first))
      doomed.push_back(&row);
  }
  if (doomed.empty()) return std::uint64_t{0};

  auto db = QM_TRY(db::open_cache_db(db_path_, kSyncedLabel));
  auto tx = db::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return tx.error().to_app_error(kSyncedOp, "Gallery prune tx");
  auto del = db.prepare(
      "DELETE FROM gallery_synced_assets WHERE user_id = ?1 AND sha256 = ?2 AND asset_id = ?3");
  if (!del) return del.error().to_app_error(kSyncedOp, "Gallery prune prepare");
  for (const Pair* row : doomed) {
    if (auto x = del->reset(); !x) return x.error().to_app_error(kSyncedOp, "Gallery prune delete");
    del->bind(1, user_id_).bind(2, row->first).bind(3, row->second);
    if (auto x = del->run(); !x) return x.error().to_app_error(kSyncedOp, "Gallery prune delete");
  }
  if (auto x = tx->commit(); !x) return x.error().to_app_error(kSyncedOp, "Gallery prune commit");
  logging::info("gallery_diag", "Gallery synced-store pruned to the server's set",
                {{"removed", doomed.size()}});
  return static_cast<std::uint64_t>(doomed.size());
}

}  // namespace qm::gallery
