#include "upload/im_checkpoint_store.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "db/cache_db.h"

namespace qm::upload {

namespace {

constexpr const char* kCreateLedger =
    "CREATE TABLE IF NOT EXISTS im_guid_ledger ("
    " user_id TEXT NOT NULL,"
    " message_guid TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " message_id INTEGER NOT NULL,"
    " attachments_total INTEGER NOT NULL,"
    " attachments_resolved INTEGER NOT NULL,"
    " PRIMARY KEY (user_id, message_guid));"
    "CREATE TABLE IF NOT EXISTS mac_messages_cursor (user_id TEXT PRIMARY KEY, last_id INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS mac_messages_unfinished (user_id TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS im_source_coverage (user_id TEXT NOT NULL, source TEXT NOT NULL,"
    " read_from TEXT NOT NULL, read_to TEXT NOT NULL, PRIMARY KEY (user_id, source));"
    "CREATE TABLE IF NOT EXISTS im_source_unheld (user_id TEXT NOT NULL, source TEXT NOT NULL,"
    " chat TEXT NOT NULL, at_second INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS im_source_unheld_idx ON im_source_unheld (user_id, source);"
    "CREATE TABLE IF NOT EXISTS im_stores_in_flight (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL, source TEXT NOT NULL, guids TEXT NOT NULL);";

constexpr const char* kCreateCheckpoint =
    "CREATE TABLE IF NOT EXISTS im_checkpoint ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " last_known_id INTEGER NOT NULL DEFAULT 0,"
    " first_known_id INTEGER NOT NULL DEFAULT 0,"
    " updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')),"
    " run_start_anchor INTEGER NOT NULL DEFAULT 0,"
    " run_in_progress INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS im_forward_unfinished (user_id TEXT PRIMARY KEY);"
    "PRAGMA journal_mode=WAL;";

constexpr const char* kUpsert =
    "INSERT INTO im_guid_ledger (user_id, message_guid, source, message_id, attachments_total, "
    "attachments_resolved) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(user_id, message_guid) DO "
    "UPDATE SET "
    "attachments_total = MAX(attachments_total, excluded.attachments_total), attachments_resolved "
    "= "
    "MAX(attachments_resolved, excluded.attachments_resolved)";

AppError db_err(const char* context, const db::SqliteError& e) {
  return e.to_app_error("unknown", context);
}

// Runs `sql` that returns no rows on a fresh connection.
template <class Bind>
Result<void> run_one(db::Database& db, const char* sql, const char* context, Bind&& bind) {
  auto st = db.prepare(sql);
  if (!st) return db_err(context, st.error());
  bind(*st);
  auto r = st->run();
  if (!r) return db_err(context, r.error());
  return {};
}

// Steps `sql` with the user bound to ?1 and `source` to ?2, handing each row to `use`.
template <class Use>
Result<void> for_source_rows(db::Database& db, const char* sql, const std::string& user,
                             const std::string& source, const char* context, Use&& use) {
  auto st = db.prepare(sql);
  if (!st) return db_err(context, st.error());
  st->bind(1, user).bind(2, source);
  for (;;) {
    auto has = st->step();
    if (!has) return db_err(context, has.error());
    if (!*has) return {};
    QM_TRY(use(st->row()));
  }
}

}  // namespace

std::string in_placeholders(std::size_t k) {
  std::string s;
  for (std::size_t i = 0; i < k; ++i) {
    if (i) s += ",";
    s += "?" + std::to_string(i + 2);
  }
  return s;
}

Result<db::Database> GuidLedger::connect() const {
  return db::open_cache_db(db_path_, kCheckpointDbLabel);
}

LedgerEntries::LedgerEntries(
    std::initializer_list<std::pair<const std::int64_t, LedgerEntry>> entries) {
  for (const auto& [id, e] : entries) add(e);
  finish();
}

void LedgerEntries::add(const LedgerEntry& e) {
  auto src = std::find(sources_.begin(), sources_.end(), e.source);
  if (src == sources_.end()) src = sources_.insert(sources_.end(), e.source);
  rows_.push_back({e.message_id, e.attachments_total, e.attachments_resolved,
                   static_cast<std::uint32_t>(guids_.size()),
                   static_cast<std::uint32_t>(e.message_guid.size()),
                   static_cast<std::uint32_t>(src - sources_.begin())});
  guids_ += e.message_guid;
}

void LedgerEntries::finish() {
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const Row& a, const Row& b) { return a.id < b.id; });
  // Of rows with the same id the last added stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (kept > 0 && rows_[kept - 1].id == rows_[i].id)
      rows_[kept - 1] = rows_[i];
    else
      rows_[kept++] = rows_[i];
  }
  rows_.resize(kept);
  rows_.shrink_to_fit();
  guids_.shrink_to_fit();
}

std::optional<LedgerEntry> LedgerEntries::find(std::int64_t message_id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), message_id,
                             [](const Row& r, std::int64_t id) { return r.id < id; });
  if (it == rows_.end() || it->id != message_id) return std::nullopt;
  return LedgerEntry{guids_.substr(it->guid_at, it->guid_len), sources_[it->source], it->id,
                     it->total, it->resolved};
}

LedgerEntry LedgerEntries::at(std::int64_t message_id) const {
  auto e = find(message_id);
  if (!e)
    throw std::out_of_range("no prepared ledger entry for message " + std::to_string(message_id));
  return std::move(*e);
}

Result<GuidLedger> GuidLedger::open(std::string db_path, std::string user_id) {
  GuidLedger ledger(std::move(db_path), std::move(user_id));
  auto db = QM_TRY(ledger.connect());
  if (auto r = db.exec(kCreateLedger); !r) return db_err("im_guid_ledger create", r.error());
  QM_TRY(db::add_column_if_missing(
      db, "im_guid_ledger", "backup_seen",
      "ALTER TABLE im_guid_ledger ADD COLUMN backup_seen INTEGER NOT NULL DEFAULT 0"));
  QM_TRY(db::add_column_if_missing(db, "im_source_coverage", "read_of",
                                   "ALTER TABLE im_source_coverage ADD COLUMN read_of TEXT"));
  if (auto r = db.exec("DELETE FROM im_guid_ledger WHERE source = 'backup_seed'"); !r)
    return db_err("im_guid_ledger seed purge", r.error());
  return ledger;
}

Result<std::uint64_t> GuidLedger::clear_user() const {
  auto db = QM_TRY(connect());
  QM_TRY(run_one(db, "DELETE FROM im_guid_ledger WHERE user_id = ?1", "im_guid_ledger clear",
                 [&](db::Statement& s) { s.bind(1, user_id_); }));
  const auto deleted = static_cast<std::uint64_t>(db.changes());
  for (const char* sql : {"DELETE FROM im_source_coverage WHERE user_id = ?1",
                          "DELETE FROM im_source_unheld WHERE user_id = ?1",
                          "DELETE FROM im_stores_in_flight WHERE user_id = ?1"})
    QM_TRY(
        run_one(db, sql, "im_guid_ledger clear", [&](db::Statement& s) { s.bind(1, user_id_); }));
  return deleted;
}

Result<std::int64_t> GuidLedger::mac_cursor() const {
  auto db = QM_TRY(connect());
  constexpr const char* ctx = "mac_messages_cursor read";
  auto st =
      db.prepare("SELECT COALESCE(MAX(last_id), 0) FROM mac_messages_cursor WHERE user_id = ?1");
  if (!st) return db_err(ctx, st.error());
  st->bind(1, user_id_);
  auto has = st->step();
  if (!has) return db_err(ctx, has.error());
  if (!*has) return std::int64_t{0};
  auto v = st->row().i64(0);
  if (!v) return AppError::database("unknown", std::string(ctx) + ": " + v.error());
  return *v;
}

Result<void> GuidLedger::set_mac_cursor(std::int64_t last_id) const {
  auto db = QM_TRY(connect());
  return run_one(
      db,
      "INSERT INTO mac_messages_cursor (user_id, last_id) VALUES (?1, ?2) ON CONFLICT(user_id) DO "
      "UPDATE SET last_id = MAX(last_id, excluded.last_id)",
      "mac_messages_cursor write", [&](db::Statement& s) { s.bind(1, user_id_).bind(2, last_id); });
}

Result<bool> GuidLedger::mac_run_unfinished() const {
  auto db = QM_TRY(connect());
  constexpr const char* ctx = "mac_messages_unfinished read";
  auto st = db.prepare("SELECT 1 FROM mac_messages_unfinished WHERE user_id = ?1");
  if (!st) return db_err(ctx, st.error());
  st->bind(1, user_id_);
  auto has = st->step();
  if (!has) return db_err(ctx, has.error());
  return *has;
}

Result<void> GuidLedger::set_mac_run_unfinished(bool unfinished) const {
  auto db = QM_TRY(connect());
  return run_one(db,
                 unfinished ? "INSERT OR IGNORE INTO mac_messages_unfinished (user_id) VALUES (?1)"
                            : "DELETE FROM mac_messages_unfinished WHERE user_id = ?1",
                 "mac_messages_unfinished write", [&](db::Statement& s) { s.bind(1, user_id_); });
}

Result<std::map<std::string, std::pair<std::int64_t, bool>>> GuidLedger::incomplete_mac() const {
  auto db = QM_TRY(connect());
  const RowCounts n = QM_TRY(row_counts(db));
  if (n.user == 0) return std::map<std::string, std::pair<std::int64_t, bool>>{};
  auto st = db.prepare(std::string("SELECT message_guid, attachments_resolved, backup_seen FROM "
                                   "im_guid_ledger WHERE ") +
                       n.user_filter() +
                       " AND source = 'mac_messages' AND attachments_resolved < "
                       "attachments_total");
  if (!st) return db_err("im_guid_ledger incomplete prepare", st.error());
  st->bind(1, user_id_);
  std::map<std::string, std::pair<std::int64_t, bool>> out;
  for (;;) {
    auto has = st->step();
    if (!has) return db_err("im_guid_ledger incomplete", has.error());
    if (!*has) break;
    const auto row = st->row();
    auto guid = row.text(0);
    auto resolved = row.i64(1);
    auto seen = row.i64(2);
    if (!guid || !resolved || !seen) {
      const std::string why = !guid ? guid.error() : !resolved ? resolved.error() : seen.error();
      return AppError::database("unknown", "im_guid_ledger incomplete row: " + why);
    }
    out[*guid] = {*resolved, *seen != 0};
  }
  return out;
}

Result<void> GuidLedger::mark_backup_seen(const std::vector<std::string>& guids) const {
  if (guids.empty()) return {};
  auto db = QM_TRY(connect());
  for (std::size_t start = 0; start < guids.size(); start += kLedgerInSlice) {
    const std::size_t k = std::min(kLedgerInSlice, guids.size() - start);
    const std::string sql =
        "UPDATE im_guid_ledger SET backup_seen = 1 WHERE user_id = ?1 AND source = 'mac_messages' "
        "AND message_guid "
        "IN (" +
        in_placeholders(k) + ")";
    QM_TRY(run_one(db, sql.c_str(), "im_guid_ledger mark_backup_seen", [&](db::Statement& s) {
      s.bind(1, user_id_);
      for (std::size_t i = 0; i < k; ++i) s.bind(static_cast<int>(i + 2), guids[start + i]);
    }));
  }
  return {};
}

Result<std::uint64_t> GuidLedger::fill_uploaded_guids(db::Database& conn) const {
  {
    auto st = conn.prepare("ATTACH DATABASE ?1 AS qm_ledger");
    if (!st) return db_err("im_guid_ledger attach", st.error());
    st->bind(1, db_path_);
    if (auto r = st->run(); !r) return db_err("im_guid_ledger attach", r.error());
  }
  Result<std::uint64_t> result = std::uint64_t{0};
  {
    auto st = conn.prepare(
        "INSERT OR IGNORE INTO qm_uploaded (guid) SELECT message_guid FROM "
        "qm_ledger.im_guid_ledger WHERE user_id = "
        "?1");
    if (!st) {
      result = db_err("im_guid_ledger copy guids", st.error());
    } else {
      st->bind(1, user_id_);
      if (auto r = st->run(); !r)
        result = db_err("im_guid_ledger copy guids", r.error());
      else
        result = static_cast<std::uint64_t>(conn.changes());
    }
  }
  // Always detached, also after a failed copy; a failed detach changes nothing for the
  // caller's own tables.
  (void)conn.exec("DETACH DATABASE qm_ledger");
  return result;
}

Result<GuidLedger::RowCounts> GuidLedger::row_counts(db::Database& db) const {
  auto count = [&](const char* sql, bool of_user) -> Result<std::uint64_t> {
    auto st = db.prepare(sql);
    if (!st) return db_err("im_guid_ledger count prepare", st.error());
    if (of_user) st->bind(1, user_id_);
    auto has = st->step();
    if (!has) return db_err("im_guid_ledger count", has.error());
    if (!*has) return std::uint64_t{0};
    auto v = st->row().i64(0);
    if (!v) return AppError::database("unknown", "im_guid_ledger count: " + v.error());
    return static_cast<std::uint64_t>(*v);
  };
  RowCounts n;
  n.user = QM_TRY(count("SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = ?1", true));
  n.all = QM_TRY(count("SELECT COUNT(*) FROM im_guid_ledger", false));
  return n;
}

namespace {

// Reads the ledger rows `st` selects into `out`; with `wanted`, keeps only the guids it
// holds.
Result<void> read_ledger_rows(db::Statement& st, const std::unordered_set<std::string_view>* wanted,
                              LedgerRows& out) {
  for (;;) {
    auto has = st.step();
    if (!has) return db_err("im_guid_ledger lookup", has.error());
    if (!*has) return {};
    const auto row = st.row();
    auto guid = row.text(0);
    if (guid && wanted && !wanted->count(*guid)) continue;
    auto id = row.i64(1);
    auto total = row.i64(2);
    auto resolved = row.i64(3);
    auto source = row.text(4);
    std::string why;
    if (!guid)
      why = guid.error();
    else if (!id)
      why = id.error();
    else if (!total)
      why = total.error();
    else if (!resolved)
      why = resolved.error();
    else if (!source)
      why = source.error();
    if (!why.empty()) return AppError::database("unknown", "im_guid_ledger row: " + why);
    out.emplace(*guid, LedgerEntry{*guid, *source, *id, *total, *resolved});
  }
}

constexpr const char* kSelectRows =
    "SELECT message_guid, message_id, attachments_total, attachments_resolved, source FROM "
    "im_guid_ledger WHERE ";

}  // namespace

Result<std::optional<LedgerRows>> GuidLedger::user_rows(std::uint64_t max_rows) const {
  auto db = QM_TRY(connect());
  const RowCounts n = QM_TRY(row_counts(db));
  if (n.user > max_rows) return std::optional<LedgerRows>();
  LedgerRows out;
  if (n.user == 0) return std::optional<LedgerRows>(std::move(out));
  out.reserve(n.user);
  auto st = db.prepare(std::string(kSelectRows) + n.user_filter());
  if (!st) return db_err("im_guid_ledger read prepare", st.error());
  st->bind(1, user_id_);
  QM_TRY(read_ledger_rows(*st, nullptr, out));
  return std::optional<LedgerRows>(std::move(out));
}

Result<LedgerRows> GuidLedger::lookup(const std::vector<std::string>& guids) const {
  LedgerRows out;
  if (guids.empty()) return out;
  auto db = QM_TRY(connect());
  // Many guids against a ledger not much larger than them (a whole backup read again):
  // one pass over the user's rows costs a fraction of hundreds of IN-list queries.
  if (guids.size() >= kLedgerScanMin) {
    const RowCounts n = QM_TRY(row_counts(db));
    if (n.user <= 2 * guids.size()) {
      const std::unordered_set<std::string_view> wanted(guids.begin(), guids.end());
      out.reserve(wanted.size());
      auto st = db.prepare(std::string(kSelectRows) + n.user_filter());
      if (!st) return db_err("im_guid_ledger lookup prepare", st.error());
      st->bind(1, user_id_);
      QM_TRY(read_ledger_rows(*st, &wanted, out));
      return out;
    }
  }
  for (std::size_t start = 0; start < guids.size(); start += kLedgerInSlice) {
    const std::size_t k = std::min(kLedgerInSlice, guids.size() - start);
    const std::string sql =
        "SELECT message_guid, message_id, attachments_total, attachments_resolved, source FROM "
        "im_guid_ledger "
        "WHERE user_id = ?1 AND message_guid IN (" +
        in_placeholders(k) + ")";
    auto st = db.prepare(sql);
    if (!st) return db_err("im_guid_ledger lookup prepare", st.error());
    st->bind(1, user_id_);
    for (std::size_t i = 0; i < k; ++i) st->bind(static_cast<int>(i + 2), guids[start + i]);
    QM_TRY(read_ledger_rows(*st, nullptr, out));
  }
  return out;
}

Result<void> GuidLedger::record(const std::vector<LedgerEntry>& entries) const {
  if (entries.empty()) return {};
  auto db = QM_TRY(connect());
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return db_err("im_guid_ledger tx", r.error());
  auto fail = [&](AppError e) -> Result<void> {
    if (!sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK");
    return e;
  };
  auto st = db.prepare(kUpsert);
  if (!st) return fail(db_err("im_guid_ledger insert prepare", st.error()));
  // Written in key order: each row then lands beside the previous one in the key index
  // instead of on a page of its own, which cuts a whole backup's write by about a third.
  std::vector<const LedgerEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const LedgerEntry* a, const LedgerEntry* b) {
    return a->message_guid < b->message_guid;
  });
  for (const LedgerEntry* p : order) {
    const LedgerEntry& e = *p;
    st->bind(1, user_id_)
        .bind(2, e.message_guid)
        .bind(3, e.source)
        .bind(4, e.message_id)
        .bind(5, e.attachments_total)
        .bind(6, e.attachments_resolved);
    if (auto r = st->run(); !r) return fail(db_err("im_guid_ledger insert", r.error()));
    if (auto r = st->reset(); !r) return fail(db_err("im_guid_ledger insert", r.error()));
  }
  *st = db::Statement();
  if (auto r = db.exec("COMMIT"); !r) return fail(db_err("im_guid_ledger commit", r.error()));
  return {};
}

Result<std::optional<SourceCoverage>> GuidLedger::coverage(const std::string& source) const {
  auto db = QM_TRY(connect());
  constexpr const char* ctx = "im_source_coverage read";
  auto fail = [&](const std::string& why) {
    return AppError::database("unknown", std::string(ctx) + ": " + why);
  };
  SourceCoverage c;
  {
    auto st = db.prepare(
        "SELECT read_from, read_to, read_of FROM im_source_coverage WHERE user_id = ?1 AND "
        "source = ?2");
    if (!st) return db_err(ctx, st.error());
    st->bind(1, user_id_).bind(2, source);
    auto has = st->step();
    if (!has) return db_err(ctx, has.error());
    if (!*has) return std::optional<SourceCoverage>();
    auto from = st->row().text(0);
    auto to = st->row().text(1);
    auto of = st->row().opt_text(2);
    if (!from || !to) return fail(!from ? from.error() : to.error());
    if (!of) return fail(of.error());
    c.read_of = std::move(of).value();
    auto f = platform::parse_rfc3339(*from);
    auto t = platform::parse_rfc3339(*to);
    if (!f || !t) return fail("unreadable bound");
    c.from = *f;
    c.to = *t;
  }
  QM_TRY(for_source_rows(
      db, "SELECT chat, at_second FROM im_source_unheld WHERE user_id = ?1 AND source = ?2",
      user_id_, source, ctx, [&](const db::Row& row) -> Result<void> {
        auto chat = row.text(0);
        auto at = row.i64(1);
        if (!chat || !at) return fail(!chat ? chat.error() : at.error());
        c.unheld[*chat].push_back(platform::UtcTime(std::chrono::seconds(*at)));
        return {};
      }));
  return std::optional<SourceCoverage>(std::move(c));
}

Result<void> GuidLedger::set_coverage(const std::string& source, const SourceCoverage& c) const {
  auto db = QM_TRY(connect());
  constexpr const char* ctx = "im_source_coverage write";
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return db_err(ctx, r.error());
  auto fail = [&](AppError e) -> Result<void> {
    if (!sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK");
    return e;
  };
  auto owner = [&](db::Statement& s) { s.bind(1, user_id_).bind(2, source); };
  for (const char* sql : {"DELETE FROM im_source_coverage WHERE user_id = ?1 AND source = ?2",
                          "DELETE FROM im_source_unheld WHERE user_id = ?1 AND source = ?2"})
    if (auto r = run_one(db, sql, ctx, owner); !r) return fail(r.error());
  if (auto r = run_one(db,
                       "INSERT INTO im_source_coverage (user_id, source, read_from, read_to, "
                       "read_of) VALUES (?1, ?2, ?3, ?4, ?5)",
                       ctx,
                       [&](db::Statement& s) {
                         owner(s);
                         s.bind(3, platform::format_rfc3339_utc(c.from))
                             .bind(4, platform::format_rfc3339_utc(c.to))
                             .bind(5, c.read_of);
                       });
      !r)
    return fail(r.error());
  auto st = db.prepare(
      "INSERT INTO im_source_unheld (user_id, source, chat, at_second) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return fail(db_err(ctx, st.error()));
  for (const auto& [chat, seconds] : c.unheld) {
    for (const platform::UtcTime t : seconds) {
      owner(*st);
      st->bind(3, chat).bind(4, platform::unix_seconds(t));
      if (auto r = st->run(); !r) return fail(db_err(ctx, r.error()));
      if (auto r = st->reset(); !r) return fail(db_err(ctx, r.error()));
    }
  }
  *st = db::Statement();
  if (auto r = db.exec("COMMIT"); !r) return fail(db_err(ctx, r.error()));
  return {};
}

namespace {

// The guids of one note, as written: one a line.
std::vector<std::string> split_guids(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl != 0) out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<std::int64_t> GuidLedger::note_in_flight(const std::string& source,
                                                const std::vector<std::string>& guids) const {
  std::string text;
  for (const auto& g : guids) {
    text += g;
    text += '\n';
  }
  auto db = QM_TRY(connect());
  QM_TRY(run_one(db, "INSERT INTO im_stores_in_flight (user_id, source, guids) VALUES (?1, ?2, ?3)",
                 "im_stores_in_flight write",
                 [&](db::Statement& s) { s.bind(1, user_id_).bind(2, source).bind(3, text); }));
  return db.last_insert_rowid();
}

Result<void> GuidLedger::clear_in_flight(std::int64_t id) const {
  auto db = QM_TRY(connect());
  return run_one(db, "DELETE FROM im_stores_in_flight WHERE id = ?1 AND user_id = ?2",
                 "im_stores_in_flight clear",
                 [&](db::Statement& s) { s.bind(1, id).bind(2, user_id_); });
}

Result<std::unordered_set<std::string>> GuidLedger::unanswered_in_flight(
    const std::string& source) const {
  constexpr const char* ctx = "im_stores_in_flight read";
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> notes;
  {
    auto db = QM_TRY(connect());
    QM_TRY(for_source_rows(
        db, "SELECT id, guids FROM im_stores_in_flight WHERE user_id = ?1 AND source = ?2",
        user_id_, source, ctx, [&](const db::Row& row) -> Result<void> {
          auto id = row.i64(0);
          auto guids = row.text(1);
          if (!id || !guids)
            return AppError::database("unknown",
                                      std::string(ctx) + ": " + (!id ? id.error() : guids.error()));
          notes.emplace_back(*id, split_guids(*guids));
          return {};
        }));
  }
  std::unordered_set<std::string> out;
  for (auto& [id, guids] : notes) {
    const LedgerRows held = QM_TRY(lookup(guids));
    std::size_t open = 0;
    for (auto& g : guids) {
      if (held.count(g)) continue;
      ++open;
      out.insert(std::move(g));
    }
    if (open == 0) QM_TRY(clear_in_flight(id));
  }
  return out;
}

Result<bool> GuidLedger::any_in_flight() const {
  auto db = QM_TRY(connect());
  constexpr const char* ctx = "im_stores_in_flight read";
  auto st = db.prepare("SELECT 1 FROM im_stores_in_flight WHERE user_id = ?1 LIMIT 1");
  if (!st) return db_err(ctx, st.error());
  st->bind(1, user_id_);
  auto has = st->step();
  if (!has) return db_err(ctx, has.error());
  return *has;
}

Result<ImCheckpointStore> ImCheckpointStore::open(std::string db_path) {
  ImCheckpointStore store(std::move(db_path));
  auto db = QM_TRY(db::open_cache_db(store.db_path_, kCheckpointDbLabel));
  constexpr const char* ctx = "iMessage checkpoint store init";
  if (auto r = db.exec(kCreateCheckpoint); !r) return db_err(ctx, r.error());
  auto widen = [&](const char* col, const char* sql) {
    return db::add_column_if_missing(db, "im_checkpoint", col, sql);
  };
  QM_TRY(widen("run_start_anchor",
               "ALTER TABLE im_checkpoint ADD COLUMN run_start_anchor INTEGER NOT NULL DEFAULT 0"));
  QM_TRY(widen("run_in_progress",
               "ALTER TABLE im_checkpoint ADD COLUMN run_in_progress INTEGER NOT NULL DEFAULT 0"));
  QM_TRY(db::spread_machine_run_flag(db, "im_checkpoint", "im_forward_unfinished"));
  return store;
}

// Each account keeps its own mark: one account's run must neither take another's
// unfinished run for its own nor clear it, or that account's next run trusts the
// service's cursors over messages whose files never went up. The machine-wide
// `run_in_progress` flag of an older cache is handed to every account the cache knows
// when the store opens; only in a cache that knows no account does it still count,
// once, for whichever account runs next.
Result<bool> ImCheckpointStore::read_forward_run(const std::string& user_id) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kCheckpointDbLabel));
  constexpr const char* ctx = "im_checkpoint read_forward_run";
  auto st = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM im_forward_unfinished WHERE user_id = ?1) OR EXISTS "
      "(SELECT 1 FROM im_checkpoint WHERE id = 1 AND run_in_progress != 0)");
  if (!st) return db_err(ctx, st.error());
  st->bind(1, user_id);
  auto has = st->step();
  if (!has) return db_err(ctx, has.error());
  if (!*has) return false;
  auto v = st->row().i64(0);
  if (!v) return AppError::database("unknown", std::string(ctx) + ": " + v.error());
  return *v != 0;
}

Result<void> ImCheckpointStore::mark_forward_run_started(const std::string& user_id) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kCheckpointDbLabel));
  return run_one(db, "INSERT OR IGNORE INTO im_forward_unfinished (user_id) VALUES (?1)",
                 "iMessage checkpoint mark_forward_run",
                 [&](db::Statement& s) { s.bind(1, user_id); });
}

Result<void> ImCheckpointStore::clear_forward_run(const std::string& user_id) const {
  auto db = QM_TRY(db::open_cache_db(db_path_, kCheckpointDbLabel));
  constexpr const char* ctx = "iMessage checkpoint clear_forward_run";
  if (auto r = db.exec("INSERT INTO im_checkpoint (id, run_start_anchor, run_in_progress, "
                       "updated_at_utc) VALUES (1, 0, 0, "
                       "datetime('now')) ON CONFLICT(id) DO UPDATE SET run_start_anchor = 0, "
                       "run_in_progress = 0, "
                       "updated_at_utc = datetime('now')");
      !r)
    return db_err(ctx, r.error());
  return run_one(db, "DELETE FROM im_forward_unfinished WHERE user_id = ?1", ctx,
                 [&](db::Statement& s) { s.bind(1, user_id); });
}

Result<StagedLedgerRows> StagedLedgerRows::open(const GuidLedger& ledger) {
  auto db = QM_TRY(db::open_cache_db(ledger.db_path(), kCheckpointDbLabel));
  // Kept by key, then in the order added: `commit` reads them in the key order `record`
  // writes in, without a sort of its own.
  if (auto r = db.exec(
          "CREATE TEMP TABLE qm_staged_ledger (message_guid TEXT NOT NULL, seq INTEGER NOT NULL, "
          "grp INTEGER NOT NULL, source TEXT NOT NULL, message_id INTEGER NOT NULL, "
          "attachments_total INTEGER NOT NULL, attachments_resolved INTEGER NOT NULL, PRIMARY KEY "
          "(message_guid, seq)) WITHOUT ROWID");
      !r)
    return db_err("im_guid_ledger stage create", r.error());
  // Only the temporary table is written while staging: the ledger itself is not locked.
  if (auto r = db.exec("BEGIN"); !r) return db_err("im_guid_ledger stage tx", r.error());
  StagedLedgerRows out(std::move(db), ledger.user_id());
  auto st =
      out.db_.prepare("INSERT INTO temp.qm_staged_ledger VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return db_err("im_guid_ledger stage prepare", st.error());
  out.insert_.emplace(std::move(st).value());
  return out;
}

Result<void> StagedLedgerRows::add(std::size_t group, const LedgerEntry& e) {
  if (!insert_) return AppError::database("unknown", "im_guid_ledger stage: closed");
  insert_->bind(1, e.message_guid)
      .bind(2, added_++)
      .bind(3, static_cast<std::int64_t>(group))
      .bind(4, e.source)
      .bind(5, e.message_id)
      .bind(6, e.attachments_total)
      .bind(7, e.attachments_resolved);
  if (auto r = insert_->run(); !r) return db_err("im_guid_ledger stage insert", r.error());
  if (auto r = insert_->reset(); !r) return db_err("im_guid_ledger stage insert", r.error());
  return {};
}

Result<void> StagedLedgerRows::close() {
  insert_.reset();
  if (sqlite3_get_autocommit(db_.raw())) return {};
  if (auto r = db_.exec("COMMIT"); !r) return db_err("im_guid_ledger stage commit", r.error());
  return {};
}

Result<void> StagedLedgerRows::commit(std::size_t from, std::size_t to) {
  QM_TRY(close());
  if (auto r = db_.exec("BEGIN DEFERRED"); !r) return db_err("im_guid_ledger tx", r.error());
  auto fail = [&](AppError e) -> Result<void> {
    if (!sqlite3_get_autocommit(db_.raw())) (void)db_.exec("ROLLBACK");
    return e;
  };
  {
    auto st = db_.prepare(
        "INSERT INTO main.im_guid_ledger (user_id, message_guid, source, message_id, "
        "attachments_total, attachments_resolved) SELECT ?1, message_guid, source, message_id, "
        "attachments_total, attachments_resolved FROM temp.qm_staged_ledger WHERE grp >= ?2 AND "
        "grp < ?3 ORDER BY message_guid, seq ON CONFLICT(user_id, message_guid) DO UPDATE SET "
        "attachments_total = MAX(attachments_total, excluded.attachments_total), "
        "attachments_resolved = MAX(attachments_resolved, excluded.attachments_resolved)");
    if (!st) return fail(db_err("im_guid_ledger insert prepare", st.error()));
    st->bind(1, user_id_)
        .bind(2, static_cast<std::int64_t>(from))
        .bind(3, static_cast<std::int64_t>(to));
    if (auto r = st->run(); !r) return fail(db_err("im_guid_ledger insert", r.error()));
  }
  if (auto r = db_.exec("COMMIT"); !r) return fail(db_err("im_guid_ledger commit", r.error()));
  return {};
}

}  // namespace qm::upload
