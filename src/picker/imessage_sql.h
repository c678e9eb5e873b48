#pragma once
// The statements the chat picker and the counting commands run on a Messages
// database (the phone's sms.db, the Mac's chat.db), assembled once from named pieces:
// which messages count, which attachments are media, and the per-chat groupings.
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace qm::picker::im_sql {

enum class Schema { None, Modern, Legacy };
// Runs the schema probe: Modern when "message" exists, else Legacy when "ZMESSAGE"
// does; None when neither does or the probe cannot run. A row that cannot be read is
// logged at debug level under `target` with `dropped_row`.
Schema probe_schema(db::Database& conn, std::string_view target, std::string_view dropped_row);

// The schema probe every reader of a Messages database runs first.
inline constexpr const char* kSchemaProbe =
    "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY "
    "name";
// 1 when the phone keeps "Recently Deleted" messages apart (iOS 16 and later).
inline constexpr const char* kHasRecoverable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
    "name='chat_recoverable_message_join'";

// "( LOWER(COALESCE(<mime>, '')) IN ( ... ) OR LOWER(COALESCE(<name>, '')) GLOB '*.jpg' OR ... )":
// images and audio the upload path accepts; `images_only` keeps the image types.
std::string media_allowlist(std::string_view mime_col, std::string_view name_col,
                            bool images_only = false);

// A message with content: normal kind, and text beyond blanks and U+FFFC, or a body
// and no attachment. `m` is the message table's alias.
std::string modern_countable();
std::string legacy_countable();

// ---- The chat listing
extern const char* const kChatsModern;
extern const char* const kChatsLegacy;
extern const char* const kActivityModern;
const std::string& msg_counts_modern();
const std::string& msg_counts_legacy();
const std::string& att_counts_modern();
const std::string& att_counts_legacy();
// One row per chat, message and allowlisted attachment inside the window.
const std::string& missing_media_modern();

// ---- Uploadable maxima
extern const char* const kCreateUploaded;
extern const char* const kDistinctChats;
extern const char* const kUploadCandidates;
// The attachments of `n` messages (`n` placeholders).
std::string candidate_attachments(std::size_t n);

// ---- Whole-database counts (?1 row id to exceed, ?2 date floor, always 0)
// With `skip_deleted`, messages the user deleted on the phone are left out as a sync
// leaves them out.
std::string count_messages_modern(bool skip_deleted);
std::string count_messages_legacy();
std::string count_media_modern(bool skip_deleted);
std::string count_media_legacy();
extern const char* const kVisibleModern;
extern const char* const kVisibleLegacy;
extern const char* const kBreakdownModern;
extern const char* const kBreakdownLegacy;

// ---- Per-chat new counts against the service's cursors (qm_new_cutoffs)
extern const char* const kCreateCutoffs;
extern const char* const kInsertCutoff;
const std::string& new_messages_modern();
const std::string& new_messages_legacy();
const std::string& new_media_modern();
const std::string& new_media_legacy();
const std::string& new_image_dates_modern();
const std::string& new_image_dates_legacy();

// The heads that `count_resolvable_attachments` turns into a listing of files.
inline constexpr std::string_view kModernMediaHead = "SELECT COUNT(DISTINCT a.ROWID)";
inline constexpr std::string_view kLegacyMediaHead = "SELECT COUNT(DISTINCT ZATTACHMENT.ZROWID)";
inline constexpr std::string_view kModernMediaList = "SELECT DISTINCT a.ROWID, a.filename";
inline constexpr std::string_view kLegacyMediaList =
    "SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME";

}  // namespace qm::picker::im_sql
