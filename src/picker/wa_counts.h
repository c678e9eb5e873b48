#pragma once
// How many messages and media items of a backup's WhatsApp database a sync would send,
// and how many of them are new: above one Z_PK anchor for the whole database, or per
// chat after the service's cursor. A media item counts only when the backup holds its
// file (listed in the manifest, present and not empty); a message whose media cannot
// be found is not sent at all.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/foreign_db.h"
#include "picker/cutoffs.h"

namespace qm::picker {

struct WaCounts {
  std::int64_t messages_total = 0;
  std::int64_t messages_new = 0;
  std::int64_t media_total = 0;
  std::int64_t media_new = 0;
  bool operator==(const WaCounts&) const = default;
};

struct WaNewCounts {
  std::int64_t messages = 0;
  std::int64_t media = 0;
  std::vector<std::int64_t> media_times;  // Unix seconds of the new dated media, row order
  bool operator==(const WaNewCounts&) const = default;
};

// relativePath and fileID of the files the manifest lists in WhatsApp's domain (?1).
inline constexpr const char* kWaManifestFiles =
    "SELECT relativePath, fileID FROM Files WHERE domain = ?1";

// The eligible-message statement; `with_jid` adds the chat JID as a sixth column;
// `with_title` false reads no caption where the store has no ZTITLE.
std::string wa_eligible_messages_sql(bool with_jid, bool with_title = true);

// Both answers of one read of the store: the whole-store counts above the anchor of
// `server_checkpoint` (count_whatsapp_rows) and the per-chat new counts against
// `cutoffs` (count_whatsapp_new_by_chat). The two counting commands share it.
struct WaStoreCounts {
  WaCounts rows;
  WaNewCounts by_chat;
  std::int64_t server_checkpoint = 0;
  std::int64_t anchor = 0;
  std::size_t manifest_files = 0;  // the WhatsApp files the backup's manifest lists
  bool operator==(const WaStoreCounts&) const = default;
};

// None when the database cannot be opened or the statement cannot be prepared.
std::optional<WaStoreCounts> count_whatsapp(const db::ForeignDb& db, const std::string& backup_path,
                                            std::int64_t server_checkpoint,
                                            const WhatsappCutoffs& cutoffs);
// The whole-store count's summary line.
void log_whatsapp_rows(const WaStoreCounts& counts);

// None when the database cannot be opened or the statement cannot be prepared.
std::optional<WaCounts> count_whatsapp_rows(const db::ForeignDb& db, const std::string& backup_path,
                                            std::int64_t server_checkpoint);

// New per chat: after the chat's effective cursor (the service's cursor, read as UTC or
// as this computer's wall-clock time, whichever matches a local message); every message
// of a chat the service does not hold is new. None as for count_whatsapp_rows.
std::optional<WaNewCounts> count_whatsapp_new_by_chat(const db::ForeignDb& db,
                                                      const std::string& backup_path,
                                                      const WhatsappCutoffs& cutoffs);

}  // namespace qm::picker
