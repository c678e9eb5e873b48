#pragma once
// Reading WhatsApp's ChatStorage.sqlite out of a phone backup: the private copy a run
// reads (with the write-ahead log when the backup has one), the parse of chats, names,
// group members, messages and media within a run's bounds, and two small lookups the
// runs and the source picker make. The reader never writes to the chat database.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"
#include "parse/parse_runs.h"
#include "platform/cancel.h"
#include "platform/time.h"
#include "whatsapp/models.h"

namespace qm::whatsapp {

// What one store offers beyond the tables every store has (ZWACHATSESSION,
// ZWAGROUPMEMBER, ZWAMESSAGE, ZWAMEDIAITEM); stores differ between WhatsApp versions.
struct WaSchema {
  bool has_push_names = false;          // table ZWAPROFILEPUSHNAME
  bool has_media_title = false;         // column ZWAMEDIAITEM.ZTITLE
  bool has_contact_identifier = false;  // column ZWACHATSESSION.ZCONTACTIDENTIFIER
};

// What a parse reads. Dates are whole seconds since 2001-01-01 UTC ("Apple seconds").
struct WaParseArgs {
  // The backup folder: Manifest.db and the media files are found below it.
  std::string backup_root;
  std::int64_t anchor_id = 0;  // messages with a Z_PK above it; the runs pass 0
  // A backfill's first known message: with `max_apple_secs`, the union of the
  // messages below this Z_PK and those dated at or before that second.
  std::optional<std::int64_t> ceiling_pk;
  // Window start (read as UTC): older messages are left out; undated messages take it
  // when no message of their chat has a date.
  std::optional<platform::LocalTime> from_date;
  std::optional<std::int64_t> max_apple_secs;  // the last second read (inclusive)
  // Chats by JID; none: every chat; empty: no messages and no media.
  std::optional<std::vector<std::string>> selected_jids;
  // Stops a long statement; the parse then fails as cancelled.
  const platform::CancellationToken* cancel = nullptr;
};

namespace wa_parser {

inline constexpr const char* kParsePrefix = "quillmark_wa_parse_";

// The private copy a run reads: a folder of its own (removed with this value) holding
// "ChatStorage.sqlite" and, when the backup lists them, its "-wal" and "-shm" files.
struct ChatStorageCopy {
  parse::RunFolder folder;
  std::filesystem::path db_path;
};

// Sweeps copies a dead process left, then copies the backup's ChatStorage.sqlite. None
// when the backup has no WhatsApp. The backup's files are taken as regular files only.
// Failures: the manifest's errors; Io "Copy ChatStorage.sqlite: ..." (or the disk-full
// error naming it).
Result<std::optional<ChatStorageCopy>> copy_chat_storage(const std::string& backup_root);

// Opens a chat database as the reader does: read-only, plain file name, no mutex.
db::SqlResult<db::Database> open_chat_storage(const std::filesystem::path& db_path);

// Which optional tables and columns the store has (probed once per connection).
WaSchema probe_schema(db::Database& conn);
// Privacy id -> phone JID from the chats that map one; empty without the column. A
// failing statement or row leaves it partial, never an error.
std::unordered_map<std::string, std::string> read_lid_map(db::Database& conn,
                                                          const WaSchema& schema);

// Everything in the bounds of `args`, media files resolved in the backup (not staged).
// Database errors of the five statements and of the manifest end the parse.
Result<WaParseResult> parse(const WaParseArgs& args, const std::filesystem::path& db_path);

// The parse task's body: parses the copy, then removes it whatever the outcome.
Result<WaParseResult> parse_copy(ChatStorageCopy copy, const WaParseArgs& args);

// The date of one message in Apple seconds; none for `pk` <= 0 (nothing opened), an
// unknown Z_PK, a NULL date or a failing statement (logged). Error only when the file
// does not open ("apple_secs_for_pk open: ...").
Result<std::optional<std::int64_t>> apple_secs_for_pk(const std::filesystem::path& db_path,
                                                      std::int64_t pk);

// A forward anchor from the service checked against this database: 0 when the service
// knows a Z_PK this store never reached (another phone's backup), else the anchor.
// `server_last_known_pk` <= 0 gives 0 without a query.
Result<std::int64_t> effective_forward_anchor_from_conn(db::Database& conn,
                                                        std::int64_t server_last_known_pk);

}  // namespace wa_parser
}  // namespace qm::whatsapp
