#pragma once
// Diagnostics of the Messages reader: the breakdown of message rows by kind that each
// read logs, and the probe of the Mac's own store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "parse/models.h"

namespace qm::parse {

// One diagnostic summary of the message rows from the window's start on, by kind.
void log_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid,
                          std::int64_t window_start);

// The same summary read on a second connection to `db`'s file, beside the caller's own
// reading of it (the summary scans every message row, so it would otherwise add a full
// pass to each read); the returned thread ends once it is logged and joins when
// destroyed. Where no second connection can be had it runs at once on `db` and the
// thread returned is empty. A cancellation `db` watches ends it too.
std::jthread start_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid,
                                    std::int64_t window_start);

// Whether the Mac's Messages store (home/Library/Messages/chat.db) can be opened and
// read. The home folder is the user's unless one is given.
Result<void> probe_mac_chat_db(const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace qm::parse
