#pragma once
// Steps both chat listers (iMessage and WhatsApp) take the same way: a statement bound
// to the window's two bounds, and the names-only pass's activity per chat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::picker {

// The latest message of a chat (any kind, any date) and how many fall in the window.
struct ChatActivity {
  std::optional<std::int64_t> latest;
  std::int64_t count = 0;
};

// A chat's messages as the full listing counts them: how many, the first and last
// dates, and the first date inside the window.
struct MsgCounts {
  std::int64_t count = 0;
  std::optional<std::int64_t> min_d, max_d, win_min_d;
};

// `sql` prepared with ?1 = `from` and ?2 = `to`. Errors are Database errors named
// "<lister>: <what> prepare" or "<lister>: <what> query".
Result<db::Statement> prepare_windowed(db::Database& conn, const std::string& sql,
                                       std::int64_t from, std::int64_t to, std::string_view lister,
                                       std::string_view what);

// Runs the activity statement, one row per message (chat key, date, 1 when inside the
// window), and folds the rows into each chat's latest date and count. The statement
// stays a plain scan of the messages: grouped in SQL, the engine walks the chat index
// and looks every message up by its key, several times slower on a large backup than
// folding the rows in one pass. None, after the warning "<lister>: stage-1 activity
// query failed — full listing", when it cannot be prepared or bound: the caller then
// lists in full.
std::optional<std::unordered_map<std::int64_t, ChatActivity>> read_activity(
    db::Database& conn, const std::string& sql, std::int64_t from, std::int64_t to,
    std::string_view lister);

}  // namespace qm::picker
