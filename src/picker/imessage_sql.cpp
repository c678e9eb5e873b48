#include "picker/imessage_sql.h"

#include <array>

#include "logging/log.h"

namespace qm::picker::im_sql {

namespace {

constexpr std::array<const char*, 27> kMediaMimes = {
    "image/jpeg", "image/jpg",   "image/png",    "image/bmp",  "image/x-bmp", "image/webp",
    "image/heic", "image/heif",  "audio/mpeg",   "audio/mp3",  "audio/wav",   "audio/x-wav",
    "audio/wave", "audio/flac",  "audio/x-flac", "audio/aac",  "audio/x-aac", "audio/mp4",
    "audio/m4a",  "audio/x-m4a", "audio/ogg",    "audio/webm", "audio/opus",  "audio/x-caf",
    "audio/amr",  "audio/aiff",  "audio/x-aiff"};
constexpr std::size_t kImageMimes = 8;
constexpr std::array<const char*, 20> kMediaExts = {
    "jpg", "jpeg", "png",  "bmp", "webp", "heic", "heif", "mp3",  "wav", "flac",
    "aac", "ogg",  "webm", "m4a", "opus", "caf",  "amr",  "aiff", "aif", "aifc"};
constexpr std::size_t kImageExts = 7;

// Allowlisted attachments of normal messages inside the window (?1, ?2).
constexpr const char* kNormalModern =
    "COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0";
constexpr const char* kNormalLegacy =
    "COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0";
constexpr const char* kWindowModern =
    "(?1 = 0 OR m.date >= ?1) AND (?2 = 0 OR m.date IS NULL OR m.date <= ?2)";
constexpr const char* kWindowLegacy =
    "(?1 = 0 OR m.ZDATE >= ?1) AND (?2 = 0 OR m.ZDATE IS NULL OR m.ZDATE <= ?2)";
constexpr const char* kNotUploaded = "m.guid NOT IN (SELECT guid FROM qm_uploaded)";
constexpr const char* kNotDeleted =
    " AND m.ROWID NOT IN (SELECT message_id FROM chat_recoverable_message_join)";

// From the attachment join through the message to its chats (modern).
constexpr const char* kModernAttJoins =
    " FROM message_attachment_join maj CROSS JOIN message m ON m.ROWID = maj.message_id CROSS JOIN "
    "chat_message_join cmj ON cmj.message_id = m.ROWID INNER JOIN attachment a ON a.ROWID = "
    "maj.attachment_id WHERE ";

std::string modern_att_where() {
  return std::string(kModernAttJoins) + kNormalModern + " AND " + kWindowModern + " AND " +
         media_allowlist("a.mime_type", "a.filename");
}

// A text with any character besides spaces and U+FFFC (where an attachment sat): the
// same test as trim(replace(text, char(65532), '')) != '', but GLOB reads the text in
// place where those two build a new string for every message, and SQLite's allocator
// takes one process-wide lock: with the listing and the counts scanning side by side,
// each ran at half its speed.
constexpr const char* kHasText = "GLOB '*[^ \xEF\xBF\xBC]*'";

// Joins of the per-chat new counts: each message with its chats and their cursors.
constexpr const char* kCutoffJoinModern =
    "INNER JOIN chat c ON c.ROWID = cmj.chat_id LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = "
    "c.chat_identifier WHERE m.ROWID > COALESCE(t.last_id, 0)";
constexpr const char* kCutoffJoinLegacy =
    "INNER JOIN ZCHATMESSAGEJOIN cmj ON cmj.ZMESSAGE = m.ZROWID INNER JOIN ZCHAT c ON c.ZROWID = "
    "cmj.ZCHAT LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = c.ZCHATIDENTIFIER WHERE m.ZROWID "
    "> "
    "COALESCE(t.last_id, 0)";
constexpr const char* kDateFloorModern = "(?1 = 0 OR m.date >= ?1)";
constexpr const char* kDateFloorLegacy = "(?1 = 0 OR m.ZDATE >= ?1)";

std::string modern_new_media_from() {
  return std::string(
             " FROM message_attachment_join maj CROSS JOIN message m ON maj.message_id = m.ROWID "
             "CROSS "
             "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID INNER JOIN attachment a ON "
             "a.ROWID = "
             "maj.attachment_id ") +
         kCutoffJoinModern;
}

std::string legacy_new_media_from() {
  return std::string(
             " FROM ZATTACHMENT INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = "
             "ZMESSAGEATTACHMENTJOIN.ZATTACHMENT INNER JOIN ZMESSAGE m ON "
             "ZMESSAGEATTACHMENTJOIN.ZMESSAGE = "
             "m.ZROWID ") +
         kCutoffJoinLegacy;
}

}  // namespace

Schema probe_schema(db::Database& conn, std::string_view target, std::string_view dropped_row) {
  auto st = conn.prepare(kSchemaProbe);
  if (!st) return Schema::None;
  bool modern = false, legacy = false;
  const auto dropped = [&](const std::string& error) {
    logging::debug(target, dropped_row, {{"error", logging::display(error)}});
  };
  for (;;) {
    auto more = st->step();
    if (!more) {
      dropped(more.error().message);
      break;
    }
    if (!*more) break;
    auto name = st->row().text(0);
    if (!name) {
      dropped(name.error());
      continue;
    }
    modern = modern || *name == "message";
    legacy = legacy || *name == "ZMESSAGE";
  }
  return modern ? Schema::Modern : legacy ? Schema::Legacy : Schema::None;
}

std::string media_allowlist(std::string_view mime_col, std::string_view name_col,
                            bool images_only) {
  const std::size_t mimes = images_only ? kImageMimes : kMediaMimes.size();
  const std::size_t exts = images_only ? kImageExts : kMediaExts.size();
  std::string s = "( LOWER(COALESCE(" + std::string(mime_col) + ", '')) IN ( ";
  for (std::size_t i = 0; i < mimes; ++i) {
    if (i > 0) s += ",";
    s += "'";
    s += kMediaMimes[i];
    s += "'";
  }
  s += " )";
  for (std::size_t i = 0; i < exts; ++i) {
    s += " OR LOWER(COALESCE(" + std::string(name_col) + ", '')) GLOB '*.";
    s += kMediaExts[i];
    s += "'";
  }
  s += " )";
  return s;
}

std::string modern_countable() {
  return std::string(kNormalModern) + " AND ( (m.text IS NOT NULL AND m.text " +
         std::string(kHasText) +
         ") OR ( "
         "m.attributedBody IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM message_attachment_join maj "
         "WHERE "
         "maj.message_id = m.ROWID ) ) )";
}

std::string legacy_countable() {
  return std::string(kNormalLegacy) + " AND ( (m.ZTEXT IS NOT NULL AND m.ZTEXT " +
         std::string(kHasText) +
         ") OR ( "
         "m.ZATTRIBUTEDBODY IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM ZMESSAGEATTACHMENTJOIN maj "
         "WHERE "
         "maj.ZMESSAGE = m.ZROWID ) ) )";
}

const char* const kChatsModern =
    "SELECT c.ROWID, c.chat_identifier, COALESCE(c.display_name, '') AS dn, COALESCE(c.style, 0) "
    "AS "
    "style, GROUP_CONCAT(h.id, ',') AS handles FROM chat c LEFT JOIN chat_handle_join chj ON "
    "chj.chat_id = c.ROWID LEFT JOIN handle h ON h.ROWID = chj.handle_id GROUP BY c.ROWID ORDER BY "
    "c.ROWID ASC";
const char* const kChatsLegacy =
    "SELECT ZCHAT.ZROWID, ZCHAT.ZCHATIDENTIFIER, COALESCE(ZCHAT.ZDISPLAYNAME, '') AS dn, "
    "COALESCE(ZCHAT.ZSTYLE, 0) AS style, GROUP_CONCAT(ZHANDLE.ZUNIQUEID, ',') AS handles FROM "
    "ZCHAT "
    "LEFT JOIN ZCHATHANDLEJOIN ON ZCHATHANDLEJOIN.ZCHAT = ZCHAT.ZROWID LEFT JOIN ZHANDLE ON "
    "ZHANDLE.ZROWID = ZCHATHANDLEJOIN.ZHANDLE GROUP BY ZCHAT.ZROWID ORDER BY ZCHAT.ZROWID ASC";
const char* const kActivityModern =
    "SELECT chat_id, message_date, (?1 = 0 OR message_date >= ?1) AND (?2 = 0 OR message_date "
    "IS NULL OR message_date <= ?2) FROM chat_message_join WHERE chat_id IS NOT NULL";

const std::string& msg_counts_modern() {
  static const std::string s =
      std::string("SELECT cmj.chat_id, COUNT(*) FILTER (WHERE ") + kWindowModern +
      ") AS cnt, MIN(m.date) AS min_d, MAX(m.date) AS max_d, MIN(m.date) FILTER (WHERE " +
      kWindowModern + ") AS win_min_d, MAX(m.ROWID) FILTER (WHERE " + kNotUploaded +
      ") AS max_id FROM message m CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
      "WHERE " +
      modern_countable() + " GROUP BY cmj.chat_id";
  return s;
}

const std::string& msg_counts_legacy() {
  static const std::string s =
      std::string("SELECT cmj.ZCHAT, COUNT(*) FILTER (WHERE ") + kWindowLegacy +
      ") AS cnt, MIN(m.ZDATE) AS min_d, MAX(m.ZDATE) AS max_d, MIN(m.ZDATE) FILTER (WHERE " +
      kWindowLegacy +
      ") AS win_min_d, MAX(m.ZROWID) AS max_id FROM ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON "
      "m.ZROWID = cmj.ZMESSAGE WHERE " +
      legacy_countable() + " GROUP BY cmj.ZCHAT";
  return s;
}

const std::string& att_counts_modern() {
  static const std::string s =
      std::string(
          "SELECT cmj.chat_id, COUNT(DISTINCT a.ROWID) AS cnt, MAX(m.date) AS "
          "max_d, MAX(m.ROWID) FILTER (WHERE ") +
      kNotUploaded + ") AS max_id" + modern_att_where() + " GROUP BY cmj.chat_id";
  return s;
}

const std::string& att_counts_legacy() {
  static const std::string s = std::string(
                                   "SELECT cmj.ZCHAT, COUNT(DISTINCT za.ZROWID) AS cnt, "
                                   "MAX(m.ZDATE) AS max_d, MAX(m.ZROWID) AS "
                                   "max_id FROM ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON "
                                   "m.ZROWID = cmj.ZMESSAGE INNER JOIN "
                                   "ZMESSAGEATTACHMENTJOIN maj ON maj.ZMESSAGE = m.ZROWID INNER "
                                   "JOIN ZATTACHMENT za ON za.ZROWID = "
                                   "maj.ZATTACHMENT WHERE ") +
                               kNormalLegacy + " AND " + kWindowLegacy + " AND " +
                               media_allowlist("za.ZMIMETYPE", "za.ZFILENAME") +
                               " GROUP BY cmj.ZCHAT";
  return s;
}

const std::string& missing_media_modern() {
  static const std::string s =
      "SELECT DISTINCT cmj.chat_id, m.guid, a.ROWID, a.filename" + modern_att_where();
  return s;
}

const char* const kCreateUploaded =
    "CREATE TEMP TABLE IF NOT EXISTS qm_uploaded (guid TEXT PRIMARY KEY)";
const char* const kDistinctChats = "SELECT DISTINCT chat_id FROM chat_message_join";
const char* const kUploadCandidates =
    "SELECT m.ROWID, m.text, m.attributedBody, m.subject, EXISTS (SELECT 1 FROM "
    "message_attachment_join "
    "maj WHERE maj.message_id = m.ROWID) FROM chat_message_join cmj INNER JOIN message m ON "
    "m.ROWID = "
    "cmj.message_id WHERE cmj.chat_id = ?1 AND COALESCE(m.item_type, 0) = 0 AND "
    "COALESCE(m.associated_message_type, 0) = 0 AND m.guid NOT IN (SELECT guid FROM qm_uploaded) "
    "AND "
    "(m.text IS NOT NULL OR m.attributedBody IS NOT NULL) ORDER BY cmj.message_id DESC";

std::string candidate_attachments(std::size_t n) {
  std::string s =
      "SELECT maj.message_id, a.filename, a.transfer_name, a.mime_type FROM "
      "message_attachment_join maj "
      "INNER JOIN attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id IN (";
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  s += ")";
  return s;
}

std::string count_messages_modern(bool skip_deleted) {
  return std::string(
             "SELECT COUNT(*) FROM message m WHERE m.ROWID > ?1 AND (?2 = 0 OR m.date >= ?2) "
             "AND ") +
         modern_countable() + (skip_deleted ? kNotDeleted : "");
}

std::string count_messages_legacy() {
  return std::string(
             "SELECT COUNT(*) FROM ZMESSAGE m WHERE m.ZROWID > ?1 AND (?2 = 0 OR m.ZDATE >= ?2) "
             "AND ") +
         legacy_countable();
}

std::string count_media_modern(bool skip_deleted) {
  return std::string(kModernMediaHead) +
         " FROM attachment a INNER JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
         "INNER "
         "JOIN message m ON maj.message_id = m.ROWID WHERE m.ROWID > ?1 AND (?2 = 0 OR m.date >= "
         "?2) AND " +
         kNormalModern + (skip_deleted ? kNotDeleted : "") + " AND " +
         media_allowlist("a.mime_type", "a.filename");
}

std::string count_media_legacy() {
  return std::string(kLegacyMediaHead) +
         " FROM ZATTACHMENT INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = "
         "ZMESSAGEATTACHMENTJOIN.ZATTACHMENT INNER JOIN ZMESSAGE m ON "
         "ZMESSAGEATTACHMENTJOIN.ZMESSAGE = "
         "m.ZROWID WHERE m.ZROWID > ?1 AND (?2 = 0 OR m.ZDATE >= ?2) AND " +
         kNormalLegacy + " AND " +
         media_allowlist("ZATTACHMENT.ZMIMETYPE", "ZATTACHMENT.ZFILENAME");
}

const char* const kVisibleModern =
    "SELECT COUNT(*) FROM message WHERE ROWID > ?1 AND (?2 = 0 OR date >= ?2) AND (text IS NOT "
    "NULL OR "
    "attributedBody IS NOT NULL) AND COALESCE(item_type, 0) = 0 AND "
    "COALESCE(associated_message_type, 0) "
    "= 0";
const char* const kVisibleLegacy =
    "SELECT COUNT(*) FROM ZMESSAGE WHERE ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2) AND (ZTEXT IS NOT "
    "NULL "
    "OR ZATTRIBUTEDBODY IS NOT NULL) AND COALESCE(ZITEMTYPE, 0) = 0 AND "
    "COALESCE(ZASSOCIATEDMESSAGETYPE, "
    "0) = 0";
const char* const kBreakdownModern =
    "SELECT COALESCE(item_type, 0) AS it, COALESCE(associated_message_type, 0) AS amt, CASE WHEN "
    "text IS "
    "NOT NULL OR attributedBody IS NOT NULL THEN 1 ELSE 0 END AS has_content, COALESCE(is_from_me, "
    "0) AS "
    "ifm, COUNT(*) AS cnt FROM message WHERE ROWID > ?1 AND (?2 = 0 OR date >= ?2) GROUP BY it, "
    "amt, "
    "has_content, ifm ORDER BY cnt DESC";
const char* const kBreakdownLegacy =
    "SELECT COALESCE(ZITEMTYPE, 0) AS it, COALESCE(ZASSOCIATEDMESSAGETYPE, 0) AS amt, CASE WHEN "
    "ZTEXT IS "
    "NOT NULL OR ZATTRIBUTEDBODY IS NOT NULL THEN 1 ELSE 0 END AS has_content, COALESCE(ZISFROMME, "
    "0) AS "
    "ifm, COUNT(*) AS cnt FROM ZMESSAGE WHERE ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2) GROUP BY it, "
    "amt, "
    "has_content, ifm ORDER BY cnt DESC";

const char* const kCreateCutoffs =
    "CREATE TEMP TABLE qm_new_cutoffs (chat_identifier TEXT PRIMARY KEY, last_id INTEGER NOT NULL)";
const char* const kInsertCutoff =
    "INSERT OR REPLACE INTO qm_new_cutoffs (chat_identifier, last_id) VALUES (?1, ?2)";

const std::string& new_messages_modern() {
  static const std::string s =
      std::string(
          "SELECT COUNT(DISTINCT m.ROWID) FROM message m CROSS JOIN chat_message_join cmj ON "
          "cmj.message_id = m.ROWID ") +
      kCutoffJoinModern + " AND " + kNotUploaded + " AND " + kDateFloorModern + " AND " +
      modern_countable();
  return s;
}

const std::string& new_messages_legacy() {
  static const std::string s = std::string("SELECT COUNT(DISTINCT m.ZROWID) FROM ZMESSAGE m ") +
                               kCutoffJoinLegacy + " AND " + kDateFloorLegacy + " AND " +
                               legacy_countable();
  return s;
}

const std::string& new_media_modern() {
  static const std::string s = std::string(kModernMediaHead) + modern_new_media_from() + " AND " +
                               kNotUploaded + " AND " + kDateFloorModern + " AND " + kNormalModern +
                               " AND " + media_allowlist("a.mime_type", "a.filename");
  return s;
}

const std::string& new_media_legacy() {
  static const std::string s = std::string(kLegacyMediaHead) + legacy_new_media_from() + " AND " +
                               kDateFloorLegacy + " AND " + kNormalLegacy + " AND " +
                               media_allowlist("ZATTACHMENT.ZMIMETYPE", "ZATTACHMENT.ZFILENAME");
  return s;
}

const std::string& new_image_dates_modern() {
  static const std::string s = std::string("SELECT DISTINCT m.date") + modern_new_media_from() +
                               " AND " + kDateFloorModern + " AND " + kNormalModern + " AND " +
                               media_allowlist("a.mime_type", "a.filename", true);
  return s;
}

const std::string& new_image_dates_legacy() {
  static const std::string s =
      std::string("SELECT DISTINCT m.ZDATE") + legacy_new_media_from() + " AND " +
      kDateFloorLegacy + " AND " + kNormalLegacy + " AND " +
      media_allowlist("ZATTACHMENT.ZMIMETYPE", "ZATTACHMENT.ZFILENAME", true);
  return s;
}

}  // namespace qm::picker::im_sql
