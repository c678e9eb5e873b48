#pragma once
// The cache database file "quillmark.db": where it lives, how a connection is opened,
// in-place widening of older tables, and the row reader every local store uses.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "logging/log.h"

namespace qm::db {

// "<application-support>/com.harborvale.quillmark/quillmark.db"; creates the folder.
Result<std::string> cache_db_path();
// "<application-support>/com.harborvale.quillmark" (not created).
Result<std::filesystem::path> cache_folder();

// Opens (creating when missing) with a 5 s busy time-out; `label` names the caller's
// store in error messages.
Result<Database> open_cache_db(const std::string& path, std::string_view label);

// Adds a column with `alter_sql` unless the table already has it.
Result<void> add_column_if_missing(Database& db, std::string_view table, std::string_view column,
                                   const std::string& alter_sql);

// Steps `stmt` and maps each row; a row whose mapping fails is skipped and logged
// ("row dropped"), and one summary line counts dropped and kept rows. A failure of the
// query itself ends the iteration like the end of rows, counted as one dropped row.
template <class T>
struct LoggedRows {
  using Mapper = std::function<platform::Expected<T, std::string>(const Row&)>;
  static std::vector<T> logged(Statement& stmt, std::string_view context, const Mapper& map) {
    std::vector<T> out;
    std::size_t dropped = 0;
    auto drop = [&](const std::string& err) {
      ++dropped;
      logging::debug("row_drop", "row dropped", {{"context", std::string(context)}, {"error", err}});
    };
    for (;;) {
      auto more = stmt.step();
      if (!more) {
        drop(more.error().message);
        break;
      }
      if (!*more) break;
      auto rec = map(stmt.row());
      if (rec) {
        out.push_back(std::move(rec).value());
      } else {
        drop(rec.error());
      }
    }
    if (dropped > 0) {
      logging::warn("row_drop", "rows dropped due to row-level mapping errors",
                    {{"context", std::string(context)}, {"dropped", dropped}, {"kept", out.size()}});
    }
    return out;
  }
};

}  // namespace qm::db
