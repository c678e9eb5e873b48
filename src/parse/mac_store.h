#pragma once
// The Mac's own Messages store under a home folder. Every file of it is read through
// the one check with "~/Library/Messages" as its folder: chat.db and its write-ahead
// log, and the attachments (which must lie in its "Attachments" folder).
#include <filesystem>
#include <optional>

#include "db/foreign_db.h"
#include "error/app_error.h"
#include "parse/parse_runs.h"

namespace qm::parse {

// "<home>/Library/Messages".
inline std::filesystem::path mac_messages_dir(const std::filesystem::path& home) {
  return home / "Library" / "Messages";
}
// "<home>/Library/Messages/Attachments": the only folder a Mac attachment is read from.
inline std::filesystem::path mac_attachments_dir(const std::filesystem::path& home) {
  return mac_messages_dir(home) / "Attachments";
}
// chat.db in its folder.
db::ForeignDb mac_chat_db(const std::filesystem::path& home);

// A private copy of chat.db with its write-ahead log (a log the check refuses is left
// out, with a warning) in `folder`, as one state of the two: what a sync reads.
// `context` heads an error, e.g. "Cannot open chat.db" (then ": is a link, which is not
// followed").
Result<std::filesystem::path> copy_mac_chat_db(const std::filesystem::path& home,
                                               const RunFolder& folder, const char* context);

// A database of the Mac (chat.db, an address book) opened as it reads now: through the
// checked descriptor when no write-ahead log waits beside it, else through a private
// copy of both in a run folder it holds. `context` heads an error.
struct OpenedDb {
  std::optional<RunFolder> folder;  // declared first: removed after `conn` closes
  db::Database conn;
};
Result<OpenedDb> open_mac_db(const db::ForeignDb& db, const char* context);

}  // namespace qm::parse
