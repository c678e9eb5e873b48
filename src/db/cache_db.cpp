#include "db/cache_db.h"

#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"

namespace qm::db {
namespace fs = std::filesystem;

Result<fs::path> cache_folder() {
  auto cfg = platform::config_dir();
  if (!cfg) return AppError::io(error::code::kIoUnspecified, "no data dir on this platform");
  return *cfg / "com.harborvale.quillmark";
}

Result<std::string> cache_db_path() {
  fs::path dir = QM_TRY(cache_folder());
  if (auto made = platform::create_private_dirs(dir); !made) return AppError::from_io(made.error());
  return (dir / "quillmark.db").string();
}

Result<Database> open_cache_db(const std::string& path, std::string_view label) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_private_dirs(parent); !made) {
      return AppError::io(
          error::code::kIoUnspecified,
          "Cannot create cache dir \"" + parent.string() + "\": " + made.error().message());
    }
  }
  auto db =
      Database::open(path, OpenOptions{.uri = false, .no_mutex = true, .busy_timeout_ms = 5000});
  if (!db) {
    return AppError::database("unknown",
                              "Cannot open " + std::string(label) + ": " + db.error().message);
  }
  return std::move(db).value();
}

Result<void> add_column_if_missing(Database& db, std::string_view table, std::string_view column,
                                   const std::string& alter_sql) {
  auto fail = [&](std::string_view what, const SqliteError& e) {
    return AppError::database("unknown", std::string(table) + std::string(what) + e.message);
  };
  auto st = db.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return fail(" pragma_table_info: ", st.error());
  st->bind(1, table).bind(2, column);
  auto has = st->step();
  if (!has) return fail(" pragma_table_info: ", has.error());
  if (*has && sqlite3_column_int64(st->raw(), 0) > 0) return {};
  auto added = db.exec(alter_sql);
  if (!added) {
    // Another connection added it between our look and our ALTER.
    if (added.error().message.find("duplicate column name") != std::string::npos) return {};
    return fail(" ALTER (" + std::string(column) + "): ", added.error());
  }
  logging::info("cache_db", "added missing column on legacy table",
                {{"table", std::string(table)}, {"column", std::string(column)}});
  return {};
}

namespace {
// A table or column name as an SQL identifier.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

Result<void> spread_machine_run_flag(Database& db, std::string_view checkpoint_table,
                                     std::string_view marks_table) {
  const std::string ctx = std::string(checkpoint_table) + " machine-wide run flag: ";
  auto fail = [&](const SqliteError& e) { return AppError::database("unknown", ctx + e.message); };
  auto step_int = [&](const std::string& sql) -> Result<std::int64_t> {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    auto has = st->step();
    if (!has) return fail(has.error());
    return *has ? sqlite3_column_int64(st->raw(), 0) : 0;
  };
  const std::string flag_sql = "SELECT COALESCE(MAX(run_in_progress), 0) FROM " +
                               sql_identifier(checkpoint_table) + " WHERE id = 1";
  // The everyday case reads one row and writes nothing.
  if (QM_TRY(step_int(flag_sql)) == 0) return {};
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  auto body = [&]() -> Result<void> {
    if (QM_TRY(step_int(flag_sql)) == 0) return {};  // another connection moved it first
    std::vector<std::string> tables;
    {
      auto st = db.prepare(
          "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM "
          "pragma_table_info(m.name) p WHERE p.name = 'user_id') ORDER BY m.name");
      if (!st) return fail(st.error());
      for (;;) {
        auto has = st->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        const unsigned char* t = sqlite3_column_text(st->raw(), 0);
        if (t != nullptr) tables.emplace_back(reinterpret_cast<const char*>(t));
      }
    }
    std::string known;
    for (const auto& t : tables) {
      if (!known.empty()) known += " UNION ";
      known += "SELECT user_id FROM " + sql_identifier(t) +
               " WHERE typeof(user_id) = 'text' AND user_id != ''";
    }
    if (known.empty() || QM_TRY(step_int("SELECT COUNT(*) FROM (" + known + ")")) == 0) return {};
    if (auto r =
            db.exec("INSERT OR IGNORE INTO " + sql_identifier(marks_table) + " (user_id) " + known);
        !r)
      return fail(r.error());
    if (auto r = db.exec("UPDATE " + sql_identifier(checkpoint_table) +
                         " SET run_in_progress = 0 WHERE id = 1");
        !r)
      return fail(r.error());
    logging::info("cache_db", "older cache's unfinished-run flag handed to every known account",
                  {{"table", std::string(checkpoint_table)}});
    return {};
  };
  auto done = body();
  if (!done) {
    (void)db.exec("ROLLBACK");
    return done;
  }
  if (auto r = db.exec("COMMIT"); !r) {
    (void)db.exec("ROLLBACK");
    return fail(r.error());
  }
  return {};
}

}  // namespace qm::db
