#pragma once
// The two small stores in the cache database that make iMessage runs resumable and
// free of duplicates: the per-user GUID ledger (with the Mac store's row-id cursor)
// and the forward-run flag. Every operation opens its own connection.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "platform/time.h"

namespace qm::upload {

inline constexpr const char* kCheckpointDbLabel = "iMessage checkpoint DB";
inline constexpr std::size_t kLedgerInSlice = 500;
// From this many guids a lookup may read the user's rows in one pass.
inline constexpr std::size_t kLedgerScanMin = 2000;

// What one iMessage source's last whole read of an account showed: the window it could
// show (from the window's start to the source's own end: when a phone backup was made,
// when the Mac's store was read) and, per chat, the whole seconds of the messages inside
// it that the service is not shown to hold.
struct SourceCoverage {
  platform::UtcTime from;
  platform::UtcTime to;
  std::map<std::string, std::vector<platform::UtcTime>> unheld;
  // The phone backup the read was of (`parse::backup_identity`): once the backup present
  // is another, or the same made anew, the read shows nothing of what it holds. None for
  // the Mac's store, and for a read recorded before backups were told apart.
  std::optional<std::string> read_of;
  bool operator==(const SourceCoverage&) const = default;
};

struct LedgerEntry {
  std::string message_guid;
  std::string source;
  std::int64_t message_id = 0;
  std::int64_t attachments_total = 0;
  std::int64_t attachments_resolved = 0;
  bool operator==(const LedgerEntry&) const = default;
};

// Ledger rows by message guid.
using LedgerRows = std::unordered_map<std::string, LedgerEntry>;
// The rows a run prepares for its messages, by message id (each entry's own
// `message_id`). A whole backup's worth stays with the run from its parse
// to its end, so it is held as one text of guids and small fixed records sorted by id:
// a map of entries costs about three times as much per message.
class LedgerEntries {
 public:
  LedgerEntries() = default;
  LedgerEntries(std::initializer_list<std::pair<const std::int64_t, LedgerEntry>> entries);
  // Adds the entry of `e.message_id` (a later one for the same id replaces it).
  // `finish` ends the adding, before any look-up.
  // Room for `entries` entries whose guids take `guid_bytes` in all: a builder that
  // knows both grows nothing (and copies nothing) while adding.
  void reserve(std::size_t entries, std::size_t guid_bytes = 0) {
    rows_.reserve(entries);
    guids_.reserve(guid_bytes);
  }
  void add(const LedgerEntry& e);
  void finish();
  // The entry added for the id, if any.
  std::optional<LedgerEntry> find(std::int64_t message_id) const;
  // Same; throws std::out_of_range when there is none.
  LedgerEntry at(std::int64_t message_id) const;
  std::size_t size() const { return rows_.size(); }

 private:
  struct Row {
    std::int64_t id = 0;
    std::int64_t total = 0;
    std::int64_t resolved = 0;
    std::uint32_t guid_at = 0;
    std::uint32_t guid_len = 0;
    std::uint32_t source = 0;
  };
  std::vector<Row> rows_;
  std::string guids_;
  std::vector<std::string> sources_;
};

class GuidLedger {
 public:
  // Creates the tables (and older tables' missing columns) and purges retired rows.
  static Result<GuidLedger> open(std::string db_path, std::string user_id);

  const std::string& db_path() const { return db_path_; }
  const std::string& user_id() const { return user_id_; }

  // Forgets every row of the user: the ledger's, the sources' coverage and the stores
  // in flight (the service holds nothing of the user). Answers the ledger rows deleted.
  Result<std::uint64_t> clear_user() const;
  Result<std::int64_t> mac_cursor() const;
  Result<void> set_mac_cursor(std::int64_t last_id) const;
  // Whether this user's last Mac Messages run started and did not reach its end.
  Result<bool> mac_run_unfinished() const;
  Result<void> set_mac_run_unfinished(bool unfinished) const;
  // GUID -> (attachments_resolved, backup_seen) of Mac messages still missing attachments.
  Result<std::map<std::string, std::pair<std::int64_t, bool>>> incomplete_mac() const;
  Result<void> mark_backup_seen(const std::vector<std::string>& guids) const;
  // Copies this user's GUIDs into the temporary table qm_uploaded(guid) of `conn`.
  Result<std::uint64_t> fill_uploaded_guids(db::Database& conn) const;
  Result<LedgerRows> lookup(const std::vector<std::string>& guids) const;
  // Every row of the user, or none when the user holds more than `max_rows`.
  Result<std::optional<LedgerRows>> user_rows(std::uint64_t max_rows) const;

  // The user's rows and the whole table's. When the user holds most of the table, a
  // plain pass over it reads the rows in storage order, where the key index would
  // look each one up on its own.
  struct RowCounts {
    std::uint64_t user = 0;
    std::uint64_t all = 0;
    const char* user_filter() const { return 2 * user >= all ? "+user_id = ?1" : "user_id = ?1"; }
  };
  Result<RowCounts> row_counts(db::Database& db) const;
  // All entries or none; stored counts never go down.
  Result<void> record(const std::vector<LedgerEntry>& entries) const;

  // The coverage the source's last whole read recorded for this user, if any.
  Result<std::optional<SourceCoverage>> coverage(const std::string& source) const;
  // Replaces the source's coverage.
  Result<void> set_coverage(const std::string& source, const SourceCoverage& c) const;
  // Notes, before a store request of `source`'s messages leaves, their guids: once it
  // left the service may hold them although no ledger row says so yet. Answers the note's
  // id, for `clear_in_flight` once the store was answered and its rows recorded.
  Result<std::int64_t> note_in_flight(const std::string& source,
                                      const std::vector<std::string>& guids) const;
  Result<void> clear_in_flight(std::int64_t id) const;
  // The guids of `source`'s stores that left without an answer and that no ledger row
  // shows held: the service may hold them under that source's ids, or may not. Notes all
  // of whose guids are recorded since are dropped.
  Result<std::unordered_set<std::string>> unanswered_in_flight(const std::string& source) const;
  // Whether a store of either source left without an answer and is still noted.
  Result<bool> any_in_flight() const;

 private:
  GuidLedger(std::string db_path, std::string user_id)
      : db_path_(std::move(db_path)), user_id_(std::move(user_id)) {}
  Result<db::Database> connect() const;
  std::string db_path_;
  std::string user_id_;
};

class ImCheckpointStore {
 public:
  static Result<ImCheckpointStore> open(std::string db_path);
  // Whether `user_id`'s last forward run ended before it finished.
  Result<bool> read_forward_run(const std::string& user_id) const;
  Result<void> mark_forward_run_started(const std::string& user_id) const;
  Result<void> clear_forward_run(const std::string& user_id) const;

 private:
  explicit ImCheckpointStore(std::string db_path) : db_path_(std::move(db_path)) {}
  std::string db_path_;
};

// Ledger rows written ahead, while the service is still storing their messages, into a
// private table of a connection of their own; `commit` then moves one group of them
// into the ledger in a single statement, a fraction of the time of writing them there
// row by row. Nothing reaches the ledger before `commit`, so a run that stops earlier
// leaves it as it was; the staged rows go with the object.
class StagedLedgerRows {
 public:
  static Result<StagedLedgerRows> open(const GuidLedger& ledger);
  // Stages one row of `group`; rows are committed in the order `GuidLedger::record`
  // would write them had it been given them in this order.
  Result<void> add(std::size_t group, const LedgerEntry& e);
  // Ends the adding (the first `commit` does so too).
  Result<void> close();
  // Upserts the rows of the groups [from, to) as `GuidLedger::record` does: all or none.
  Result<void> commit(std::size_t from, std::size_t to);

 private:
  StagedLedgerRows(db::Database db, std::string user_id)
      : db_(std::move(db)), user_id_(std::move(user_id)) {}
  db::Database db_;  // holds the staged rows' temporary table
  std::optional<db::Statement> insert_;
  std::string user_id_;
  std::int64_t added_ = 0;
};

// "?2,?3,…,?(k+1)".
std::string in_placeholders(std::size_t k);

}  // namespace qm::upload
