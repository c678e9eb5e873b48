#pragma once
// The WhatsApp half of the chat picker: every chat session of a backup's
// ChatStorage.sqlite with its counts and dates inside the window and, for groups, the
// active members under the best name the store knows for them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/foreign_db.h"
#include "error/app_error.h"
#include "picker/records.h"
#include "platform/cancel.h"

namespace qm::picker {

// The statements of the listing (bounds ?1 window start, ?2 window's last second, in
// whole seconds since 2001-01-01 UTC, 0 leaving that end open).
namespace wa_sql {
// The message kinds a sync sends, with `m` the message and `mi` its media item;
// `types` the message types taken by their type alone. `unindexed_type` keeps SQLite
// from driving a scan by an index on the type.
std::string eligible_kinds(const char* types, bool unindexed_type = false);
// A media item's title where it is a message's text (`mi` the item, `m` its message):
// none for a link preview (type 7), which a sync sends as its own text alone, and none
// where the store has no ZTITLE (`with_title` false).
std::string caption(bool with_title);
std::string sessions();
std::string activity();
// `with_title` false reads no caption where the store has no ZTITLE.
std::string msg_counts(bool with_title = true);
std::string media_counts();
std::string group_members();
}  // namespace wa_sql

// Sessions in Z_PK order. The names-only listing skips the counts and keeps only the
// chats active inside the window. A cancelled token stops the running statement; what
// was read by then is answered (the caller discards it).
Result<std::vector<ChatSummary>> list_whatsapp_chats(db::Database& conn, std::int64_t wa_from_s,
                                                     std::int64_t wa_to_s,
                                                     const platform::CancellationToken& token,
                                                     bool names_only);
// The store opened through the check; a failure names the file and says what is wrong.
Result<db::Database> open_chat_storage_for_listing(const db::ForeignDb& db);
// Both: opens `db`, then lists it.
Result<std::vector<ChatSummary>> list_whatsapp_chats(const db::ForeignDb& db,
                                                     std::int64_t wa_from_s, std::int64_t wa_to_s,
                                                     const platform::CancellationToken& token,
                                                     bool names_only);

// The listing's WhatsApp thread: empty when the backup holds no WhatsApp database;
// empty with `partial` raised when the listing fails; an error when the database is
// there but cannot be opened (refused by the check, damaged, unreadable).
Result<std::vector<ChatSummary>> whatsapp_listing_side(const std::string& backup_path,
                                                       const WindowBinds& window,
                                                       const platform::CancellationToken& token,
                                                       bool names_only, std::atomic<bool>& partial);

}  // namespace qm::picker
