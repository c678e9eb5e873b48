#pragma once
// How many messages and media items of a backup's Messages database a sync would
// consider, and how many of them are new: above one row-id anchor for the whole
// database, or per chat above the service's cursors and outside the user's ledger.
// Media count only when the backup holds the attachment's file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/foreign_db.h"
#include "db/sqlite.h"
#include "picker/cutoffs.h"
#include "upload/im_checkpoint_store.h"

namespace qm::picker {

struct ImessageCounts {
  std::int64_t messages_total = 0;
  std::int64_t messages_new = 0;
  std::int64_t media_total = 0;
  std::int64_t media_new = 0;
  bool operator==(const ImessageCounts&) const = default;
};

// None when the database cannot be opened or has no known message table, or when the
// message statement fails.
std::optional<ImessageCounts> count_imessage_rows(const db::ForeignDb& db,
                                                  std::int64_t server_last_id,
                                                  const std::optional<std::string>& backup_root);

// Runs a "SELECT COUNT(DISTINCT a.ROWID)" (or legacy ZATTACHMENT) statement; with a
// backup root, counts instead the listed attachments whose files the backup holds.
std::optional<std::int64_t> count_resolvable_attachments(
    db::Database& conn, const std::string& sql, const std::vector<std::int64_t>& params,
    const std::optional<std::string>& backup_root);

// New (messages, media) per chat above the service's cursors, uploaded GUIDs left out
// (modern schema). None when the count fails.
std::optional<std::pair<std::int64_t, std::int64_t>> count_imessage_new_by_chat(
    const db::ForeignDb& db, const ImessageCutoffs& cutoffs, const std::string& backup_path,
    const upload::GuidLedger* ledger);

// Unix seconds of the new messages that carry an image, one per distinct date.
std::vector<std::int64_t> imessage_new_attachment_times(const db::ForeignDb& db,
                                                        const ImessageCutoffs& cutoffs);

}  // namespace qm::picker
