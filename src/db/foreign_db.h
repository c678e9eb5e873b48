#pragma once
// Another program's database (a phone backup's Manifest.db, sms.db, address book,
// ChatStorage.sqlite or Photos.sqlite; the Mac's chat.db or address books), read only
// through the one check for files of a folder someone else fills: a regular file, not
// a link, whose real path lies inside its folder, opened without waiting (a FIFO or
// device where a database belongs is refused at once). SQLite then reads the very
// file that was checked, through the descriptor the check opened, or a private copy
// made from it; it never opens the file by name again.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "db/sqlite.h"
#include "platform/files.h"

namespace qm::db {

// A database file and the folder it must lie in (the backup folder, or the Mac's
// Messages folder).
struct ForeignDb {
  std::filesystem::path root;
  std::filesystem::path file;
};

// Why the check refused a file, for after a context that names it ("Cannot open
// sms.db: it is not a regular file"): "it is a link, which is not followed", "it is not
// a regular file", "it lies outside the folder it belongs to", "it is missing", or the
// system's text.
std::string refusal_text(const std::error_code& ec);

// A read-only connection that reads `file` itself, through its descriptor: no lock
// taken, no journal or write-ahead log looked for beside it (like "immutable=1"). A
// file SQLite cannot read as a database is refused as unreadable() says, and an empty
// file as "damaged or unreadable: the file is empty".
SqlResult<Database> open_held(platform::FileInside file);

// SQLite's complaint, headed "damaged or unreadable: ", when the database's schema
// cannot be read (not a database, damaged, cut short); none when it reads.
std::optional<SqliteError> unreadable(Database& conn);

// `db` checked, then opened as open_held does. A refusal is SQLITE_CANTOPEN with
// refusal_text as its message.
SqlResult<Database> open_immutable(const ForeignDb& db);

// Copies `db`, and its write-ahead log `log` when given and there, into `copy` and
// "<copy>-wal", each through the check, each complete before it carries its name. A log
// the check refuses is left out (`log_left_out` then holds why). When either file
// changed while being copied (its owner wrote to it), both are copied again.
struct CopiedDb {
  std::uint64_t bytes = 0;                  // the database's size
  std::optional<std::string> log_left_out;  // refusal_text of a refused log
};
platform::Expected<CopiedDb, std::error_code> copy_with_log(const ForeignDb& db,
                                                            const std::optional<ForeignDb>& log,
                                                            const std::filesystem::path& copy);

}  // namespace qm::db
