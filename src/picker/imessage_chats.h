#pragma once
// The iMessage half of the chat picker: every conversation of a Messages database (a
// backup's sms.db or the Mac's chat.db) with its counts inside the date window, its
// dates, members, missing media and the newest row a sync would upload.
#include <filesystem>
#include <string>
#include <vector>

#include "db/foreign_db.h"
#include "error/app_error.h"
#include "parse/mac_store.h"
#include "picker/records.h"
#include "platform/cancel.h"
#include "upload/im_checkpoint_store.h"

namespace qm::picker {

// The Messages database a listing reads: a backup's sms.db through the check, the Mac's
// chat.db as parse::open_mac_db opens it. A failure is one of the file itself (refused,
// damaged, unreadable), its error naming the file.
Result<parse::OpenedDb> open_messages_for_listing(const db::ForeignDb& db,
                                                  const std::string& backup_root);

// `backup_root` is the backup folder or kMacMessagesRoot. The names-only listing
// replaces the counting by one activity statement where the schema allows it. A
// cancelled token interrupts the statements and leaves a partial list.
Result<std::vector<ChatSummary>> list_imessage_chats(
    db::Database& conn, const std::string& backup_root, const WindowBinds& window,
    const upload::GuidLedger* ledger, const platform::CancellationToken& token, bool names_only);
// Both: opens `db`, then lists it.
Result<std::vector<ChatSummary>> list_imessage_chats(
    const db::ForeignDb& db, const std::string& backup_root, const WindowBinds& window,
    const upload::GuidLedger* ledger, const platform::CancellationToken& token, bool names_only);

// A group's name from its members' names: up to three joined with ", ", then
// " +N others" for the rest.
std::string group_name_from_members(const std::vector<std::string>& names);

}  // namespace qm::picker
