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

#include "db/sqlite.h"
#include "error/app_error.h"
#include "parse/models.h"
#include "platform/cancel.h"

namespace qm::parse {

// Reads handles, chats, the messages inside the options' bounds and their
// attachments, then resolves attachment files: through the manifest when a backup
// root is given, under the home folder otherwise. A cancelled token interrupts the
// reading and ends the call with a Cancelled error, never with a partial result.
Result<ParseResult> parse_from(const std::optional<std::filesystem::path>& backup_root,
                               const std::filesystem::path& db_path, const ParseOptions& options,
                               const platform::CancellationToken* cancel = nullptr);

// The steps of parse_from on an open connection.
Result<SchemaType> detect_schema(db::Database& db);
Result<std::vector<HandleEntry>> extract_handles(db::Database& db, SchemaType schema);
Result<std::vector<ChatDto>> extract_chats(db::Database& db, SchemaType schema);
Result<std::vector<MessageDto>> extract_messages(db::Database& db, SchemaType schema, const ParseOptions& options);
Result<std::vector<AttachmentDto>> extract_attachments(db::Database& db, SchemaType schema,
                                                       const ParseOptions& options);

// The MIME type of a lower-cased extension; "application/octet-stream" when unknown.
const char* mime_for_extension(std::string_view lower_ext);
// The MIME type an attachment row gets: the stored type unless blank, else one from
// the extension of `relative_path`; none without an extension.
std::optional<std::string> attachment_mime_type(const std::optional<std::string>& stored,
                                                std::string_view relative_path);
// The display name: the transfer name unless blank, else the recorded path's last
// component, else "attachment_<rowid>".
std::string attachment_filename(const std::optional<std::string>& transfer_name,
                                const std::optional<std::string>& recorded_path, std::int64_t rowid);

// A stored message date (nanoseconds for Modern, seconds for Legacy) as a UTC time;
// the current time when it falls outside years 0000..9999.
std::chrono::sys_seconds message_date(std::int64_t stored, SchemaType schema);

// The stored date of one message, unconverted; none when the row or its date is
// missing. A ROWID below 1 gives none without opening the file.
Result<std::optional<std::int64_t>> apple_date_for_rowid(const std::filesystem::path& db_path, std::int64_t rowid);

// Whether the Mac's Messages store (home/Library/Messages/chat.db) can be opened and
// read. The home folder is the user's unless one is given.
Result<void> probe_mac_chat_db(const std::optional<std::filesystem::path>& home = std::nullopt);

// One diagnostic summary of the message rows from the window's start on, by kind.
void log_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid, std::int64_t window_start);

// Opens a messages database the way the reader does: a plain file name, read-only,
// no mutex, no busy wait.
db::SqlResult<db::Database> open_messages_db(const std::filesystem::path& path);

}  // namespace qm::parse
