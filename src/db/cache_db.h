#pragma once
// The cache database file "quillmark.db": where it lives, how a connection is opened,
// in-place widening of older tables (rows are read with db/logged_rows.h).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/logged_rows.h"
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

// An older cache kept one machine-wide "a forward run did not finish" flag
// (`run_in_progress` of row 1 of `checkpoint_table`). Whose run it was is not known, so
// it is handed to every account the cache knows (each non-empty `user_id` of its
// tables) as a row of `marks_table`, and cleared, in one transaction. A cache that
// knows no account keeps it for whichever account runs next.
Result<void> spread_machine_run_flag(Database& db, std::string_view checkpoint_table,
                                     std::string_view marks_table);

}  // namespace qm::db
