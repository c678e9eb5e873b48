#include "db/sqlite.h"

#include <fmt/format.h>

#include <climits>

#include "platform/files.h"
#include "platform/text.h"

namespace qm::db {

AppError SqliteError::to_app_error(const char* operation, std::string_view context) const {
  return AppError::database(operation, std::string(context) + ": " + message);
}

namespace {
// SQLite's memory statistics make every allocation of every connection take one
// process-wide lock: the chooser's listing and the counts running beside it each ran at
// about half speed. Nothing here reads those statistics. The setting must come before
// SQLite starts, so it is made while the program's statics are set up, before any thread.
[[maybe_unused]] const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

SqliteError error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{rc, msg ? msg : sqlite3_errstr(rc)};
}

std::string wrong_type(const Row& r, int i, const char* want) {
  return fmt::format("column {} ({}): expected {}, found {}", i, r.name(i), want,
                     storage_class_name(r.type(i)));
}
}  // namespace

std::string Row::name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "?";
}

platform::Expected<std::int64_t, std::string> Row::i64(int i) const {
  if (type(i) != SQLITE_INTEGER) return platform::Unexpected{wrong_type(*this, i, "integer")};
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, i));
}

platform::Expected<std::optional<std::int64_t>, std::string> Row::opt_i64(int i) const {
  if (is_null(i)) return std::optional<std::int64_t>{};
  if (type(i) != SQLITE_INTEGER) return platform::Unexpected{wrong_type(*this, i, "integer")};
  return std::optional<std::int64_t>{sqlite3_column_int64(s_, i)};
}

platform::Expected<std::optional<std::int32_t>, std::string> Row::opt_i32(int i) const {
  auto v = QM_TRY(opt_i64(i));
  if (!v) return std::optional<std::int32_t>{};
  if (*v < INT32_MIN || *v > INT32_MAX)
    return platform::Unexpected{wrong_type(*this, i, "32-bit integer")};
  return std::optional<std::int32_t>{static_cast<std::int32_t>(*v)};
}

platform::Expected<double, std::string> Row::f64(int i) const {
  int t = type(i);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT)
    return platform::Unexpected{wrong_type(*this, i, "number")};
  return sqlite3_column_double(s_, i);
}

platform::Expected<std::string, std::string> Row::text(int i) const {
  if (type(i) != SQLITE_TEXT) return platform::Unexpected{wrong_type(*this, i, "text")};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

platform::Expected<std::optional<std::string>, std::string> Row::opt_text(int i) const {
  auto v = QM_TRY(opt_text_view(i));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(*v)};
}

platform::Expected<std::optional<std::string_view>, std::string> Row::opt_text_view(int i) const {
  if (is_null(i)) return std::optional<std::string_view>{};
  if (type(i) != SQLITE_TEXT) return platform::Unexpected{wrong_type(*this, i, "text")};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::optional<std::string_view>{
      std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))};
}

platform::Expected<std::optional<std::string>, std::string> Row::opt_text_lossy(int i) const {
  auto v = QM_TRY(opt_text_view(i));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>{platform::utf8_lossy(*v)};
}

platform::Expected<std::string, std::string> Row::text_lossy(int i) const {
  auto v = QM_TRY(opt_text_lossy(i));
  if (!v) return platform::Unexpected{wrong_type(*this, i, "text")};
  return std::move(*v);
}

platform::Expected<std::optional<std::string_view>, std::string> Row::opt_utf8_view(int i) const {
  if (is_null(i)) return std::optional<std::string_view>{};
  if (type(i) != SQLITE_TEXT) return platform::Unexpected{wrong_type(*this, i, "text")};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  std::string_view v(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
  if (!platform::valid_utf8(v))
    return platform::Unexpected{fmt::format("column {}: invalid UTF-8", i)};
  return std::optional<std::string_view>{v};
}

platform::Expected<std::optional<std::string>, std::string> Row::opt_utf8(int i) const {
  auto v = QM_TRY(opt_utf8_view(i));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(*v)};
}

platform::Expected<std::string, std::string> Row::utf8(int i) const {
  auto v = QM_TRY(opt_utf8(i));
  if (!v) return platform::Unexpected{wrong_type(*this, i, "text")};
  return std::move(*v);
}

platform::Expected<std::optional<std::span<const std::uint8_t>>, std::string> Row::opt_blob_view(
    int i) const {
  const int t = type(i);
  if (t == SQLITE_NULL) return std::optional<std::span<const std::uint8_t>>{};
  if (t != SQLITE_BLOB) return platform::Unexpected{wrong_type(*this, i, "blob")};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, i));
  return std::optional<std::span<const std::uint8_t>>{std::span<const std::uint8_t>(p, p ? n : 0)};
}

std::optional<std::vector<std::uint8_t>> Row::blob(int i) const {
  if (is_null(i)) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
  int n = sqlite3_column_bytes(s_, i);
  if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = o.s_;
    db_ = o.db_;
    bind_error_ = std::move(o.bind_error_);
    o.s_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(s_);
}

Statement& Statement::bound(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
  return bound(sqlite3_bind_int64(s_, i, v));
}
Statement& Statement::bind(int i, double v) {
  return bound(sqlite3_bind_double(s_, i, v));
}
Statement& Statement::bind(int i, std::string_view v) {
  return bound(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Statement& Statement::bind_blob(int i, const void* data, std::size_t n) {
  return bound(sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT));
}
Statement& Statement::bind_null(int i) {
  return bound(sqlite3_bind_null(s_, i));
}

SqlResult<bool> Statement::step() {
  if (bind_error_) return platform::Unexpected{*bind_error_};
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return platform::Unexpected{error_of(db_, rc)};
}

SqlResult<void> Statement::reset() {
  int rc = sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_error_.reset();
  if (rc != SQLITE_OK) return platform::Unexpected{error_of(db_, rc)};
  return {};
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return platform::Unexpected{std::move(more).error()};
    if (!*more) return {};
  }
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    cancel_ = std::move(o.cancel_);
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  sqlite3_close_v2(db_);
}

SqlResult<Database> Database::open(const std::string& path, const OpenOptions& o) {
  int flags = o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (o.create && !o.read_only) flags |= SQLITE_OPEN_CREATE;
  if (o.uri) flags |= SQLITE_OPEN_URI;
  flags |= o.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  // SQLite would create the file readable by every user; made here first, it is its
  // owner's alone, and SQLite gives its journal and logs the same mode.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !path.empty() && path != ":memory:" &&
      !(o.uri && path.starts_with("file:")))
    (void)platform::create_private_file(path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, o.vfs);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(raw, rc);
    sqlite3_close_v2(raw);
    return platform::Unexpected{std::move(e)};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, o.busy_timeout_ms);
  return Database(raw);
}

SqlResult<void> Database::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, err ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return platform::Unexpected{std::move(e)};
  }
  return {};
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return platform::Unexpected{error_of(db_, rc)};
  return Statement(s, db_);
}

SqlResult<std::optional<std::int64_t>> Database::query_i64(std::string_view sql) {
  auto st = QM_TRY(prepare(sql));
  bool has = QM_TRY(st.step());
  if (!has || st.row().is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{sqlite3_column_int64(st.raw(), 0)};
}

SqliteError Database::last_error() const {
  return error_of(db_, sqlite3_extended_errcode(db_));
}

void Database::interrupt_on(const platform::CancellationToken& token, int every_instructions) {
  cancel_ = std::make_unique<platform::CancellationToken>(token);
  sqlite3_progress_handler(
      db_, every_instructions,
      [](void* p) -> int {
        return static_cast<platform::CancellationToken*>(p)->is_cancelled() ? 1 : 0;
      },
      cancel_.get());
}

SqlResult<Transaction> Transaction::begin(Database& db, const char* mode) {
  QM_TRY(db.exec(mode));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  Database* db = db_;
  db_ = nullptr;
  return db->exec("COMMIT");
}

const char* storage_class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

std::string file_uri(const std::filesystem::path& p, std::string_view query) {
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    out += query;
  }
  return out;
}

}  // namespace qm::db
