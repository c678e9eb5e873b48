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

}  // namespace qm::db
