#pragma once
// The local outbox of sync runs: one row per run in the table "sync_runs" of the cache
// database. A run's row is written when it starts, as 'running', and kept as the run
// would be recorded if it ended then; at its end it becomes 'pending' with the final
// record. While the run goes on, its program holds the run's claim (a lock the system
// lets go of when the program ends, however it ends); a row left 'running' that no
// program claims belongs to a run its program never saw end (killed, out of disk), and
// at a later start it becomes 'pending' as it was last written. A 'pending'
// row stays until the service accepts it (the row is then deleted) or refuses it for
// good ('rejected', never sent again). Every read filters by user. The store holds only
// the database path; each operation opens its own connection, so the value can be
// copied freely into tasks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "orchestrator/run_history_record.h"

namespace qm::orchestrator {

inline constexpr const char* kRunHistoryStoreTarget = "orchestrator::run_history_store";

// The two statements readers pass to `query_records`.
// ?1 user id: the user's 'pending' rows, oldest finished first.
inline constexpr const char* kPendingRunsSql =
    "SELECT record_json FROM sync_runs WHERE user_id = ?1 AND push_status = 'pending' "
    "ORDER BY finished_at ASC";
// ?1 user id, ?2 limit: the user's rows of every status but a run still going, newest
// finished first.
inline constexpr const char* kListRunsSql =
    "SELECT record_json FROM sync_runs WHERE user_id = ?1 AND push_status <> 'running' "
    "ORDER BY finished_at DESC LIMIT ?2";

using QueryParam = std::variant<std::string, std::int64_t>;

// A run's claim: an exclusive lock on a file named by the run, in a folder beside the
// database, held by the program the run belongs to. Another program on the same home
// that finds the lock taken leaves the run's row alone. Letting go removes the file.
class RunClaim {
 public:
  RunClaim(RunClaim&& o) noexcept;
  RunClaim& operator=(RunClaim&&) = delete;
  ~RunClaim();

 private:
  friend class RunHistoryStore;
  RunClaim(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

class RunHistoryStore {
 public:
  // Creates the table and index when missing and deletes accepted ('pushed') rows.
  static Result<RunHistoryStore> open(const std::string& db_path);

  const std::string& db_path() const { return db_path_; }
  // A new connection: read-write, created when missing, URI names, 5 s busy time-out.
  Result<db::Database> conn() const;

  // INSERT OR IGNORE: a run id already present keeps its row and status.
  Result<void> insert(const std::string& user_id, const SyncRunRecord& record) const;
  // Runs `sql` (one column, record_json) and decodes each row; unreadable or
  // undecodable rows are skipped with a warning and never fail the query.
  Result<std::vector<SyncRunRecord>> query_records(const std::string& sql,
                                                   const std::vector<QueryParam>& params) const;
  // The row of a run that has just started: 'running', never pushed or listed. The run
  // is claimed first; the caller holds the claim until the run's final record is
  // written (`finish`).
  Result<RunClaim> begin(const std::string& user_id, const SyncRunRecord& record) const;
  // Rewrites the row of a run still going; nothing when its row is no longer 'running'.
  Result<void> update_running(const SyncRunRecord& record) const;
  // The run's final record, 'pending': its 'running' row, or a new one when there is
  // none.
  Result<void> finish(const std::string& user_id, const SyncRunRecord& record) const;
  // Every 'running' row that no live program claims becomes 'pending' as it was last
  // written; answers how many. The runs of another program still going on are left.
  Result<std::int64_t> settle_interrupted() const;
  Result<void> mark_rejected(const std::string& run_id) const;
  Result<void> remove(const std::string& run_id) const;
  // Deletes every row of `run_ids` in one transaction (all or none).
  Result<void> remove_all(const std::vector<std::string>& run_ids) const;

 private:
  explicit RunHistoryStore(std::string path) : db_path_(std::move(path)) {}
  Result<void> insert_row(const std::string& user_id, const SyncRunRecord& record,
                          const char* status) const;
  // Rewrites the 'running' row of the record's run with `status`; false when none.
  Result<bool> rewrite_running(const SyncRunRecord& record, const char* status) const;
  // The run's claim when no program holds it; none when one does.
  Result<std::optional<RunClaim>> try_claim(const std::string& run_id) const;
  std::string db_path_;
};

}  // namespace qm::orchestrator
