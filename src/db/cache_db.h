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

}  // namespace qm::db
