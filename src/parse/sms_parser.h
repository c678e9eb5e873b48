#pragma once
// Reader of a Messages database: the phone's sms.db or the Mac's chat.db, in the
// current shape (message, chat, handle, attachment) or the older Core Data shape
// (ZMESSAGE, ZCHAT ...). Reads a private copy read-only into plain records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/backup_folder.h"
#include "db/sqlite.h"
#include "error/app_error.h"
#include "parse/models.h"
#include "platform/cancel.h"

namespace qm::parse {

// Reads handles, chats, the messages inside the options' bounds and their
// attachments, then resolves attachment files: through the manifest when a backup
// folder is given, under the home folder otherwise. A cancelled token interrupts the
// reading and ends the call with a Cancelled error, never with a partial result. A
// damaged file whose read stops at a failed step gives what was read, `ended_early` set.
Result<ParseResult> parse_from(db::BackupFolder* backup, const std::filesystem::path& db_path,
                               const ParseOptions& options,
                               const platform::CancellationToken* cancel = nullptr);

// The steps of parse_from on an open connection. A failed step ends a statement's rows
// (what was read is kept); `ended_early`, when given, is then set.
Result<SchemaType> detect_schema(db::Database& db);
// A store whose message table lacks a column the reader needs (one older than the
// reaction column, as stores from before 2016 are) is refused as a whole with a Parse
// error that begins "Unsupported Messages store" and names the file (`file_name`,
// "sms.db" or "chat.db") and what it lacks.
Result<void> check_message_table(db::Database& db, SchemaType schema, std::string_view file_name);
// That refusal's text when the store is too old to read; none when it reads, holds no
// Messages table at all, or cannot be examined (its own errors say so when it is read).
std::optional<std::string> too_old_store(db::Database& db, std::string_view file_name);
// The same for a backup's store, opened through the check; none when it cannot be opened.
std::optional<std::string> too_old_store(const db::ForeignDb& db, std::string_view file_name);
Result<std::vector<HandleEntry>> extract_handles(db::Database& db, SchemaType schema,
                                                 bool* ended_early = nullptr);
Result<std::vector<ChatDto>> extract_chats(db::Database& db, SchemaType schema,
                                           bool* ended_early = nullptr);
// `unreadable`, when given, gets the rows that failed to map (each once).
Result<std::vector<MessageDto>> extract_messages(
    db::Database& db, SchemaType schema, const ParseOptions& options, bool* ended_early = nullptr,
    std::vector<UnreadableMessage>* unreadable = nullptr);
Result<std::vector<AttachmentDto>> extract_attachments(db::Database& db, SchemaType schema,
                                                       const ParseOptions& options,
                                                       bool* ended_early = nullptr);

// The stored date of one message, unconverted; none when the row or its date is
// missing. A ROWID below 1 gives none without opening the file.
Result<std::optional<std::int64_t>> apple_date_for_rowid(const std::filesystem::path& db_path,
                                                         std::int64_t rowid);

// Opens a messages database the way the reader does: a plain file name, read-only,
// no mutex, no busy wait.
db::SqlResult<db::Database> open_messages_db(const std::filesystem::path& path);

}  // namespace qm::parse
