#pragma once
// Which messages of a modern-schema Messages database a sync would really upload: the
// user's upload history made visible inside the database's connection, and per chat
// the newest message that carries content or a media file that can be found.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/sqlite.h"
#include "picker/records.h"
#include "upload/im_checkpoint_store.h"

namespace qm::picker {

// Creates the temporary table qm_uploaded(guid) on `conn` and copies the ledger's GUIDs
// into it. Never fails: a failure is logged and leaves the table empty (or, when it
// could not be created, absent, so the statements naming it fail to prepare).
void stage_uploaded_guids(db::Database& conn, const upload::GuidLedger* ledger);

// Chat row id -> highest row id a sync would upload; chats with nothing uploadable
// are missing. None when any statement or the manifest lookup fails. `conn` must
// hold qm_uploaded; `backup_root` is a backup folder or kMacMessagesRoot.
std::optional<std::unordered_map<std::int64_t, std::int64_t>> uploadable_max_rowids(
    db::Database& conn, const std::string& backup_root);

}  // namespace qm::picker
