#pragma once
// A thin RAII layer over SQLite: connections, prepared statements with typed binding
// and strict column reads, transactions, and cancellation of long queries.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "platform/cancel.h"
#include "platform/expected.h"

namespace qm::db {

struct SqliteError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;

  // A Database AppError: message "<context>: <SQLite's text>".
  AppError to_app_error(const char* operation, std::string_view context) const;
};

template <class T>
using SqlResult = platform::Expected<T, SqliteError>;

class Database;

// One row of a stepping statement. Reads are strict: a value of the wrong storage class
// is an error naming the column, so a bad row can be skipped and counted.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int column_count() const { return sqlite3_column_count(s_); }
  bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  int type(int i) const { return sqlite3_column_type(s_, i); }
  std::string name(int i) const;

  platform::Expected<std::int64_t, std::string> i64(int i) const;
  platform::Expected<std::optional<std::int64_t>, std::string> opt_i64(int i) const;
  // An integer that fits 32 bits.
  platform::Expected<std::optional<std::int32_t>, std::string> opt_i32(int i) const;
  platform::Expected<double, std::string> f64(int i) const;  // integer or real
  // Text as the bytes stored, unchecked: how a file name or path is read, which the file
  // system holds as bytes and finds only by them.
  platform::Expected<std::string, std::string> text(int i) const;
  platform::Expected<std::optional<std::string>, std::string> opt_text(int i) const;
  // opt_text's bytes in place, unchecked like opt_text (valid until the next step).
  platform::Expected<std::optional<std::string_view>, std::string> opt_text_view(int i) const;
  // Text made well-formed UTF-8, each ill-formed sequence replaced by U+FFFD: how a
  // person's words are read (a message, a caption, a name), where one stray byte must
  // cost a character, never the row. NULL gives nullopt, any other type an error.
  platform::Expected<std::string, std::string> text_lossy(int i) const;
  platform::Expected<std::optional<std::string>, std::string> opt_text_lossy(int i) const;
  // Text that must also be well-formed UTF-8: how a foreign database's identifiers are
  // read (GUIDs, chat identifiers, JIDs), whose exact bytes name what they stand for.
  platform::Expected<std::string, std::string> utf8(int i) const;
  platform::Expected<std::optional<std::string>, std::string> opt_utf8(int i) const;
  // A text column's bytes in place, checked as UTF-8 (valid until the next step); NULL
  // gives nullopt, any other type an error.
  platform::Expected<std::optional<std::string_view>, std::string> opt_utf8_view(int i) const;
  // Text or blob bytes; NULL gives nullopt.
  std::optional<std::vector<std::uint8_t>> blob(int i) const;
  // A blob column's bytes in place (valid until the next step); NULL gives nullopt, any
  // other storage class an error.
  platform::Expected<std::optional<std::span<const std::uint8_t>>, std::string> opt_blob_view(
      int i) const;

 private:
  sqlite3_stmt* s_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : s_(o.s_), db_(o.db_), bind_error_(std::move(o.bind_error_)) {
    o.s_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Binding is 1-based like SQLite's ?1, ?2 ... A failed bind (an index the statement
  // does not have, a value too large) is kept and reported by the next step() or run().
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind_blob(int i, const void* data, std::size_t n);
  Statement& bind_null(int i);
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }

  // The first failed bind since the last reset, if any.
  const std::optional<SqliteError>& bind_error() const { return bind_error_; }

  // true: a row is ready; false: done.
  SqlResult<bool> step();
  Row row() const { return Row(s_); }
  SqlResult<void> reset();
  // Runs to completion, discarding rows.
  SqlResult<void> run();
  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Statement& bound(int rc);
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  std::optional<SqliteError> bind_error_;  // the first failed bind since the last reset
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;
  bool uri = false;      // the path is a "file:" URI (immutable=1, mode=ro ...)
  bool no_mutex = true;  // one connection, one thread
  int busy_timeout_ms = 5000;
  const char* vfs = nullptr;  // SQLite's file system by name; none: the default

  // An existing file opened read-only by plain path, failing at once on a lock: how
  // the foreign databases of a backup are read.
  static OpenOptions read_only_file() {
    return OpenOptions{
        .read_only = true, .create = false, .uri = false, .no_mutex = true, .busy_timeout_ms = 0};
  }
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept : db_(o.db_), cancel_(std::move(o.cancel_)) { o.db_ = nullptr; }
  Database& operator=(Database&& o) noexcept;
  ~Database();

  static SqlResult<Database> open(const std::string& path_or_uri, const OpenOptions& opts = {});

  SqlResult<void> exec(const std::string& sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // The first column of the first row as an integer (nullopt when no row).
  SqlResult<std::optional<std::int64_t>> query_i64(std::string_view sql);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* raw() const { return db_; }
  SqliteError last_error() const;

  // Long queries stop with SQLITE_INTERRUPT once `token` is cancelled; the token is
  // looked at every `every_instructions` virtual-machine instructions.
  void interrupt_on(const platform::CancellationToken& token, int every_instructions = 1000);
  // The token given to interrupt_on, if any.
  const platform::CancellationToken* interrupt_token() const { return cancel_.get(); }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  // Heap-held so the progress handler's pointer survives moves of the Database.
  std::unique_ptr<platform::CancellationToken> cancel_;
};

// BEGIN ... COMMIT, rolled back when destroyed without commit().
class Transaction {
 public:
  static SqlResult<Transaction> begin(Database& db, const char* mode = "BEGIN IMMEDIATE");
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

// "integer", "real", "text", "blob" or "null" for a column's storage class.
const char* storage_class_name(int sqlite_type);

// A "file:" URI for a path, with each special character escaped, plus a query such as
// "immutable=1" or "mode=ro".
std::string file_uri(const std::filesystem::path& p, std::string_view query = {});

}  // namespace qm::db
