#include "orchestrator/run_history_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "logging/log.h"
#include "platform/files.h"

namespace qm::orchestrator {

namespace fs = std::filesystem;

namespace {

// The claims of runs going on: one file per run, named by its id, in this folder beside
// the database (every program on the home finds the same one).
constexpr const char* kRunClaimsFolder = "running_syncs";

// The run ids this program makes (UUIDs) are the only texts that name a claim file;
// a row of any other id cannot be claimed by a program going on.
bool claimable_run_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

constexpr const char* kCreateSql = R"sql(
CREATE TABLE IF NOT EXISTS sync_runs (
  run_id         TEXT PRIMARY KEY,
  user_id        TEXT NOT NULL,
  started_at     TEXT NOT NULL,
  finished_at    TEXT NOT NULL,
  mode           TEXT NOT NULL,
  date_from      TEXT,
  date_to        TEXT,
  record_json    TEXT NOT NULL,
  push_status    TEXT NOT NULL DEFAULT 'pending',
  created_at_utc TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS sync_runs_finished_idx ON sync_runs (user_id, finished_at DESC);
PRAGMA journal_mode=WAL;
)sql";

constexpr const char* kInsertSql =
    "INSERT OR IGNORE INTO sync_runs (run_id, user_id, started_at, finished_at, mode, date_from, "
    "date_to, record_json, push_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// ?1 run id, ?2 finished_at, ?3 date_from, ?4 date_to, ?5 record_json, ?6 the new status.
constexpr const char* kRewriteRunningSql =
    "UPDATE sync_runs SET finished_at = ?2, date_from = ?3, date_to = ?4, record_json = ?5, "
    "push_status = ?6 WHERE run_id = ?1 AND push_status = 'running'";

Result<std::string> record_text(const SyncRunRecord& record) {
  try {
    return to_json(record).dump();
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Run-history serialize: ") + e.what());
  }
}

AppError db_error(const char* prefix, const std::string& text) {
  return AppError::database("unknown", std::string(prefix) + text);
}

Result<db::Database> open_connection(const std::string& path) {
  db::OpenOptions opts;
  opts.uri = true;
  opts.busy_timeout_ms = 0;  // set below, so its failure has its own text
  auto db = db::Database::open(path, opts);
  if (!db) return db_error("Run-history store open: ", db.error().message);
  const int rc = sqlite3_busy_timeout(db->raw(), 5000);
  if (rc != SQLITE_OK) return db_error("Run-history busy_timeout: ", sqlite3_errstr(rc));
  return std::move(db).value();
}

}  // namespace

Result<RunHistoryStore> RunHistoryStore::open(const std::string& db_path) {
  db::Database db = QM_TRY(open_connection(db_path));
  if (auto r = db.exec(kCreateSql); !r)
    return db_error("Run-history store init: ", r.error().message);
  if (auto r = db.exec("DELETE FROM sync_runs WHERE push_status = 'pushed'"); !r)
    return db_error("Run-history pushed-row cleanup: ", r.error().message);
  return RunHistoryStore(db_path);
}

Result<db::Database> RunHistoryStore::conn() const {
  return open_connection(db_path_);
}

Result<void> RunHistoryStore::insert(const std::string& user_id,
                                     const SyncRunRecord& record) const {
  return insert_row(user_id, record, "pending");
}

RunClaim::RunClaim(RunClaim&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

RunClaim::~RunClaim() {
  if (fd_ < 0) return;
  // The name goes before the lock: a program that opens the name afterwards makes a new
  // file and finds it free, which is true by then.
  ::unlink(path_.c_str());
  ::close(fd_);
}

Result<std::optional<RunClaim>> RunHistoryStore::try_claim(const std::string& run_id) const {
  if (!claimable_run_id(run_id)) return AppError::internal("Run-history claim: not a run id");
  const fs::path dir = fs::path(db_path_).parent_path() / kRunClaimsFolder;
  if (auto made = platform::create_private_dirs(dir); !made)
    return AppError::io_ctx("Run-history claim", made.error());
  fs::path path = dir / run_id;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::io_ctx("Run-history claim", {errno, std::system_category()});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<RunClaim>();
    return AppError::io_ctx("Run-history claim", {err, std::system_category()});
  }
  return std::optional<RunClaim>(RunClaim(fd, std::move(path)));
}

Result<RunClaim> RunHistoryStore::begin(const std::string& user_id,
                                        const SyncRunRecord& record) const {
  std::optional<RunClaim> claim = QM_TRY(try_claim(record.run_id));
  if (!claim) return AppError::internal("Run-history claim: the run is claimed already");
  QM_TRY(insert_row(user_id, record, "running"));
  return std::move(*claim);
}

Result<void> RunHistoryStore::update_running(const SyncRunRecord& record) const {
  QM_TRY(rewrite_running(record, "running"));
  return {};
}

Result<void> RunHistoryStore::finish(const std::string& user_id,
                                     const SyncRunRecord& record) const {
  const bool rewritten = QM_TRY(rewrite_running(record, "pending"));
  if (rewritten) return {};
  return insert_row(user_id, record, "pending");
}

Result<std::int64_t> RunHistoryStore::settle_interrupted() const {
  db::Database db = QM_TRY(conn());
  std::vector<std::string> running;
  {
    auto st = db.prepare("SELECT run_id FROM sync_runs WHERE push_status = 'running'");
    if (!st) return db_error("Run-history query: ", st.error().message);
    for (;;) {
      auto more = st->step();
      if (!more) return db_error("Run-history query: ", more.error().message);
      if (!*more) break;
      if (auto id = st->row().text(0)) running.push_back(std::move(id).value());
    }
  }
  auto settle = db.prepare(
      "UPDATE sync_runs SET push_status = 'pending' WHERE run_id = ?1 AND push_status = "
      "'running'");
  if (!settle) return db_error("Run-history set_status: ", settle.error().message);
  std::int64_t settled = 0;
  for (const std::string& id : running) {
    // Held while the row is settled, so the claim's file goes only once it is.
    std::optional<RunClaim> claim;
    if (claimable_run_id(id)) {
      auto free = try_claim(id);
      if (!free) {
        // Whether its program still runs is not known: the row waits for a later start.
        logging::warn(kRunHistoryStoreTarget,
                      "run-history: an interrupted run's claim could not be checked \u2014 it "
                      "stays running",
                      {{"error", logging::display(free.error().fmt())}});
        continue;
      }
      if (!*free) continue;  // its program is still going on
      claim.emplace(std::move(**free));
    }
    settle->bind(1, id);
    if (auto r = settle->run(); !r) return db_error("Run-history set_status: ", r.error().message);
    settled += sqlite3_changes(db.raw());
    if (auto r = settle->reset(); !r)
      return db_error("Run-history set_status: ", r.error().message);
  }
  return settled;
}

Result<bool> RunHistoryStore::rewrite_running(const SyncRunRecord& record,
                                              const char* status) const {
  const std::string json = QM_TRY(record_text(record));
  db::Database db = QM_TRY(conn());
  auto st = db.prepare(kRewriteRunningSql);
  if (!st) return db_error("Run-history update: ", st.error().message);
  st->bind(1, record.run_id)
      .bind(2, record.finished_at)
      .bind(3, record.date_from)
      .bind(4, record.date_to)
      .bind(5, json)
      .bind(6, std::string(status));
  if (auto r = st->run(); !r) return db_error("Run-history update: ", r.error().message);
  return sqlite3_changes(db.raw()) > 0;
}

Result<void> RunHistoryStore::insert_row(const std::string& user_id, const SyncRunRecord& record,
                                         const char* status) const {
  const std::string json = QM_TRY(record_text(record));
  db::Database db = QM_TRY(conn());
  auto st = db.prepare(kInsertSql);
  if (!st) return db_error("Run-history insert: ", st.error().message);
  st->bind(1, record.run_id)
      .bind(2, user_id)
      .bind(3, record.started_at)
      .bind(4, record.finished_at)
      .bind(5, record.mode)
      .bind(6, record.date_from)
      .bind(7, record.date_to)
      .bind(8, json)
      .bind(9, std::string(status));
  if (auto r = st->run(); !r) return db_error("Run-history insert: ", r.error().message);
  return {};
}

Result<std::vector<SyncRunRecord>> RunHistoryStore::query_records(
    const std::string& sql, const std::vector<QueryParam>& params) const {
  db::Database db = QM_TRY(conn());
  auto st = db.prepare(sql);
  if (!st) return db_error("Run-history prepare: ", st.error().message);
  if (sqlite3_bind_parameter_count(st->raw()) != static_cast<int>(params.size())) {
    return db_error("Run-history query: ",
                    "expected " + std::to_string(sqlite3_bind_parameter_count(st->raw())) +
                        " parameters, got " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  if (st->bind_error()) return db_error("Run-history query: ", st->bind_error()->message);

  std::vector<SyncRunRecord> out;
  std::uint64_t dropped = 0;
  for (;;) {
    auto more = st->step();
    if (!more) {
      // A failing row ends the read; what came before it is kept.
      ++dropped;
      logging::warn(kRunHistoryStoreTarget, "run-history: unreadable row dropped",
                    {{"error", logging::display(more.error().message)}});
      break;
    }
    if (!*more) break;
    auto text = st->row().text(0);
    if (!text) {
      ++dropped;
      logging::warn(kRunHistoryStoreTarget, "run-history: unreadable row dropped",
                    {{"error", logging::display(text.error())}});
      continue;
    }
    auto record = sync_run_record_from_text(*text);
    if (!record) {
      ++dropped;
      logging::warn(kRunHistoryStoreTarget, "run-history: undecodable record_json row dropped",
                    {{"error", logging::display(record.error().message)}});
      continue;
    }
    out.push_back(std::move(record).value());
  }
  if (dropped > 0) {
    logging::warn(kRunHistoryStoreTarget, "run-history: dropped rows while listing",
                  {{"dropped", dropped}});
  }
  return out;
}

Result<void> RunHistoryStore::mark_rejected(const std::string& run_id) const {
  db::Database db = QM_TRY(conn());
  auto st = db.prepare("UPDATE sync_runs SET push_status = ?2 WHERE run_id = ?1");
  if (!st) return db_error("Run-history set_status: ", st.error().message);
  st->bind(1, run_id).bind(2, "rejected");
  if (auto r = st->run(); !r) return db_error("Run-history set_status: ", r.error().message);
  return {};
}

Result<void> RunHistoryStore::remove(const std::string& run_id) const {
  db::Database db = QM_TRY(conn());
  auto st = db.prepare("DELETE FROM sync_runs WHERE run_id = ?1");
  if (!st) return db_error("Run-history remove: ", st.error().message);
  st->bind(1, run_id);
  if (auto r = st->run(); !r) return db_error("Run-history remove: ", r.error().message);
  return {};
}

Result<void> RunHistoryStore::remove_all(const std::vector<std::string>& run_ids) const {
  if (run_ids.empty()) return {};
  db::Database db = QM_TRY(conn());
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r)
    return db_error("Run-history remove: ", r.error().message);
  auto fail = [&](const std::string& text) -> Result<void> {
    if (!sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK");
    return db_error("Run-history remove: ", text);
  };
  auto st = db.prepare("DELETE FROM sync_runs WHERE run_id = ?1");
  if (!st) return fail(st.error().message);
  for (const auto& id : run_ids) {
    st->bind(1, id);
    if (auto r = st->run(); !r) return fail(r.error().message);
    if (auto r = st->reset(); !r) return fail(r.error().message);
  }
  *st = db::Statement();
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error().message);
  return {};
}

}  // namespace qm::orchestrator
