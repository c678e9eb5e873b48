#include "parse/sms_parser.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "db/cache_db.h"
#include "logging/log.h"
#include "parse/attachments.h"
#include "parse/attributed_body.h"
#include "parse/manifest.h"
#include "parse/unicode.h"
#include "platform/folders.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kOp = "unknown";
constexpr std::size_t kChunk = 500;

// Years 0000 through 9999: what a date-time of the upload records can hold.
constexpr std::int64_t kMinUnixSeconds = -62167219200;
constexpr std::int64_t kMaxUnixSeconds = 253402300799;

constexpr const char* kSchemaSql =
    "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY name";

// ---- Message statements. The selected-chats path inserts its chat condition where
// the marker stands.
constexpr std::string_view kFilterMarker = "/*chat-filter*/";

constexpr const char* kModernMessagesSql =
    "SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, cmj.chat_id, "
    "GROUP_CONCAT(maj.attachment_id) as attachment_ids, m.guid "
    "FROM message m "
    "LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
    "LEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id "
    "WHERE m.ROWID > ?1 "
    "AND (?2 = 0 OR m.date >= ?2) "
    "AND (?4 = 0 OR m.date > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5)) "
    "OR (?3 != 0 AND m.ROWID < ?3)) "
    "AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) "
    "AND COALESCE(m.item_type, 0) = 0 "
    "AND COALESCE(m.associated_message_type, 0) = 0 "
    "/*chat-filter*/"
    "GROUP BY m.ROWID "
    "ORDER BY m.ROWID ASC";

constexpr const char* kLegacyMessagesSql =
    "SELECT ZMESSAGE.ZROWID, ZMESSAGE.ZDATE, ZMESSAGE.ZTEXT, ZMESSAGE.ZATTRIBUTEDBODY, ZMESSAGE.ZSUBJECT, "
    "ZMESSAGE.ZISFROMME, ZMESSAGE.ZHANDLEID, ZCHATMESSAGEJOIN.ZCHAT, "
    "GROUP_CONCAT(ZMESSAGEATTACHMENTJOIN.ZATTACHMENT) as attachment_ids, NULL "
    "FROM ZMESSAGE "
    "LEFT JOIN ZCHATMESSAGEJOIN ON ZMESSAGE.ZROWID = ZCHATMESSAGEJOIN.ZMESSAGE "
    "LEFT JOIN ZMESSAGEATTACHMENTJOIN ON ZMESSAGE.ZROWID = ZMESSAGEATTACHMENTJOIN.ZMESSAGE "
    "WHERE ZMESSAGE.ZROWID > ?1 "
    "AND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2) "
    "AND (?4 = 0 OR ZMESSAGE.ZDATE > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5)) "
    "OR (?3 != 0 AND ZMESSAGE.ZROWID < ?3)) "
    "AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL) "
    "AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0 "
    "AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0 "
    "/*chat-filter*/"
    "GROUP BY ZMESSAGE.ZROWID "
    "ORDER BY ZMESSAGE.ZROWID ASC";

constexpr const char* kModernChatFilter =
    "AND m.ROWID IN ( SELECT cmj_f.message_id FROM chat_message_join cmj_f INNER JOIN chat c_f ON cmj_f.chat_id = "
    "c_f.ROWID WHERE c_f.chat_identifier IN (";
constexpr const char* kLegacyChatFilter =
    "AND ZMESSAGE.ZROWID IN ( SELECT ZCHATMESSAGEJOIN_f.ZMESSAGE FROM ZCHATMESSAGEJOIN ZCHATMESSAGEJOIN_f INNER JOIN "
    "ZCHAT c_f ON ZCHATMESSAGEJOIN_f.ZCHAT = c_f.ZROWID WHERE c_f.ZCHATIDENTIFIER IN (";

constexpr const char* kModernAttachmentsSql =
    "SELECT DISTINCT a.ROWID, a.filename, a.transfer_name, a.total_bytes, a.mime_type "
    "FROM attachment a "
    "INNER JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
    "INNER JOIN message m ON maj.message_id = m.ROWID "
    "WHERE m.ROWID > ?1 "
    "AND (?2 = 0 OR m.date >= ?2) "
    "AND (?4 = 0 OR m.date > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5)) "
    "OR (?3 != 0 AND m.ROWID < ?3)) "
    "AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) "
    "AND COALESCE(m.item_type, 0) = 0 "
    "AND COALESCE(m.associated_message_type, 0) = 0 "
    "AND (a.mime_type IS NULL OR a.mime_type NOT LIKE 'video/%')";

constexpr const char* kLegacyAttachmentsSql =
    "SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME, ZATTACHMENT.ZTRANSFERNAME, ZATTACHMENT.ZTOTALBYTES, "
    "ZATTACHMENT.ZMIMETYPE "
    "FROM ZATTACHMENT "
    "INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT "
    "INNER JOIN ZMESSAGE ON ZMESSAGEATTACHMENTJOIN.ZMESSAGE = ZMESSAGE.ZROWID "
    "WHERE ZMESSAGE.ZROWID > ?1 "
    "AND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2) "
    "AND (?4 = 0 OR ZMESSAGE.ZDATE > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5)) "
    "OR (?3 != 0 AND ZMESSAGE.ZROWID < ?3)) "
    "AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL) "
    "AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0 "
    "AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0 "
    "AND (ZATTACHMENT.ZMIMETYPE IS NULL OR ZATTACHMENT.ZMIMETYPE NOT LIKE 'video/%')";

constexpr const char* kModernChatsSql =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, c.style, "
    "GROUP_CONCAT(chj.handle_id) as handle_ids "
    "FROM chat c "
    "LEFT JOIN chat_handle_join chj ON c.ROWID = chj.chat_id "
    "GROUP BY c.ROWID";
constexpr const char* kLegacyChatsSql =
    "SELECT ZCHAT.ZROWID, ZCHAT.ZCHATIDENTIFIER, ZCHAT.ZDISPLAYNAME, ZCHAT.ZSTYLE, "
    "GROUP_CONCAT(ZCHATHANDLEJOIN.ZHANDLE) as handle_ids "
    "FROM ZCHAT "
    "LEFT JOIN ZCHATHANDLEJOIN ON ZCHAT.ZROWID = ZCHATHANDLEJOIN.ZCHAT "
    "GROUP BY ZCHAT.ZROWID";

// ---- Strict column reads on the raw statement (the message loop is the hot path).

using MapResult = platform::Expected<bool, std::string>;


std::string wrong(sqlite3_stmt* s, int i, const char* want) {
  const char* n = sqlite3_column_name(s, i);
  return std::string("column ") + std::to_string(i) + " (" + (n ? n : "?") + "): expected " + want + ", found " +
         db::storage_class_name(sqlite3_column_type(s, i));
}

platform::Expected<std::int64_t, std::string> col_i64(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return platform::Unexpected{wrong(s, i, "integer")};
  return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
}

platform::Expected<std::optional<std::int64_t>, std::string> col_opt_i64(sqlite3_stmt* s, int i) {
  int t = sqlite3_column_type(s, i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return platform::Unexpected{wrong(s, i, "integer")};
  return std::optional<std::int64_t>{sqlite3_column_int64(s, i)};
}

platform::Expected<std::optional<std::int32_t>, std::string> col_opt_i32(sqlite3_stmt* s, int i) {
  auto v = col_opt_i64(s, i);
  if (!v) return platform::Unexpected{v.error()};
  if (!*v) return std::optional<std::int32_t>{};
  if (**v < INT32_MIN || **v > INT32_MAX) return platform::Unexpected{wrong(s, i, "32-bit integer")};
  return std::optional<std::int32_t>{static_cast<std::int32_t>(**v)};
}

platform::Expected<std::optional<std::string>, std::string> col_opt_text(sqlite3_stmt* s, int i) {
  int t = sqlite3_column_type(s, i);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return platform::Unexpected{wrong(s, i, "text")};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  std::string_view v(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  if (!unicode::is_valid_utf8(v)) return platform::Unexpected{std::string("column ") + std::to_string(i) + ": invalid UTF-8"};
  return std::optional<std::string>{std::string(v)};
}

platform::Expected<std::string, std::string> col_text(sqlite3_stmt* s, int i) {
  auto v = col_opt_text(s, i);
  if (!v) return platform::Unexpected{v.error()};
  if (!*v) return platform::Unexpected{wrong(s, i, "text")};
  return std::move(**v);
}

struct Drops {
  std::size_t dropped = 0;
  std::size_t empty = 0;
};

// Maps one message row. Returns the message or none when it is dropped as empty.
platform::Expected<std::optional<MessageDto>, std::string> map_message(sqlite3_stmt* s, SchemaType schema) {
  MessageDto m;
  auto rowid = col_i64(s, 0);
  if (!rowid) return platform::Unexpected{rowid.error()};
  m.rowid = *rowid;
  auto date = col_opt_i64(s, 1);
  if (!date) return platform::Unexpected{date.error()};
  auto text = col_opt_text(s, 2);
  if (!text) return platform::Unexpected{text.error()};
  int body_type = sqlite3_column_type(s, 3);
  if (body_type != SQLITE_NULL && body_type != SQLITE_BLOB) return platform::Unexpected{wrong(s, 3, "blob")};
  auto subject = col_opt_text(s, 4);
  if (!subject) return platform::Unexpected{subject.error()};
  auto from_me = col_opt_i32(s, 5);
  if (!from_me) return platform::Unexpected{from_me.error()};
  auto handle = col_opt_i64(s, 6);
  if (!handle) return platform::Unexpected{handle.error()};
  auto chat = col_opt_i64(s, 7);
  if (!chat) return platform::Unexpected{chat.error()};
  auto atts = col_opt_text(s, 8);
  if (!atts) return platform::Unexpected{atts.error()};
  auto guid = col_opt_text(s, 9);
  if (!guid) return platform::Unexpected{guid.error()};

  m.date = message_date(date->value_or(0), schema);
  if (*text && !(*text)->empty()) {
    m.text = std::move(*text);
  } else {
    std::optional<std::string> decoded;
    if (body_type == SQLITE_BLOB) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, 3));
      decoded = decode(std::span<const std::uint8_t>(p, p ? n : 0));
    }
    m.text = decoded ? std::move(decoded) : std::move(*subject);
  }
  m.is_from_me = from_me->has_value() && **from_me != 0;
  m.handle_id = handle->value_or(0);
  m.chat_id = *chat;
  // A message joined to several chats repeats each attachment once per chat; the
  // upload must name each attachment once.
  m.attachment_ids = parse_id_list(*atts);
  if (m.attachment_ids.size() > 1) {
    std::vector<std::int64_t> unique;
    unique.reserve(m.attachment_ids.size());
    for (auto id : m.attachment_ids) {
      if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    m.attachment_ids = std::move(unique);
  }
  m.guid = std::move(*guid);

  bool has_text = m.text && !unicode::trim_white_space(*m.text).empty();
  if (!has_text && m.attachment_ids.empty()) return std::optional<MessageDto>{};
  return std::optional<MessageDto>{std::move(m)};
}

void bind_bounds(db::Statement& st, const BoundValues& b) {
  st.bind(1, b.after_rowid).bind(2, b.window_start).bind(3, b.before_rowid).bind(4, b.after_date).bind(5, b.upper_date);
}

// Steps a message statement, mapping and keeping rows. Messages are appended to `out`.
void read_messages(db::Statement& st, SchemaType schema, bool filtered, std::vector<MessageDto>& out, Drops& drops) {
  std::size_t dropped_here = 0;
  const char* extractor = filtered ? "run_filtered_message_chunk" : "extract_messages";
  for (;;) {
    auto more = st.step();
    std::string err;
    if (!more) {
      err = more.error().message;
    } else if (!*more) {
      break;
    } else {
      auto mapped = map_message(st.raw(), schema);
      if (mapped) {
        if (*mapped) {
          out.push_back(std::move(**mapped));
        } else {
          ++drops.empty;
          logging::debug("parse",
                         filtered ? "iMessage messages (filtered): empty-content row dropped (text='' or attributedBody "
                                    "decoded to nothing, no attachments)"
                                  : "iMessage messages: empty-content row dropped (text='' or attributedBody decoded "
                                    "to nothing, no attachments)",
                         {{"message_id", sqlite3_column_int64(st.raw(), 0)}});
        }
        continue;
      }
      err = mapped.error();
    }
    ++dropped_here;
    ++drops.dropped;
    logging::debug("parse",
                   filtered ? "iMessage messages (filtered): row dropped (mapping error)"
                            : "iMessage messages: row dropped (mapping error)",
                   {{"extractor", extractor},
                    {"dropped_so_far", dropped_here},
                    {"error_code", "parse.row_drop"},
                    {"error", err}});
    if (!more) break;  // a failing step ends the statement's rows
  }
}

std::string message_sql(SchemaType schema, std::string_view filter) {
  std::string sql = schema == SchemaType::Modern ? kModernMessagesSql : kLegacyMessagesSql;
  auto at = sql.find(kFilterMarker);
  sql.replace(at, kFilterMarker.size(), std::string(filter));
  return sql;
}

Result<std::vector<MessageDto>> extract_messages_selected(db::Database& db, SchemaType schema,
                                                          const ParseOptions& o) {
  const auto& ids = *o.selected_chat_ids;
  const char* extractor = "extract_messages_selected";
  if (ids.empty()) {
    logging::info("im_diag", "iMessage: selected_chat_ids is empty — returning empty message list",
                  {{"extractor", extractor}});
    return std::vector<MessageDto>{};
  }
  std::int64_t window_start = bound_window_start(o, schema);
  log_parser_breakdown(db, schema, o.after_rowid, window_start);
  BoundValues b = bound_values(o, schema);

  std::vector<MessageDto> out;
  std::unordered_set<std::int64_t> seen;
  Drops drops;
  for (std::size_t off = 0; off < ids.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, ids.size() - off);
    std::string filter = schema == SchemaType::Modern ? kModernChatFilter : kLegacyChatFilter;
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) filter += ", ";
      filter += "?" + std::to_string(6 + k);
    }
    filter += ") ) ";
    auto st = db.prepare(message_sql(schema, filter));
    if (!st) return st.error().to_app_error(kOp, "Messages (filtered) prepare");
    bind_bounds(*st, b);
    for (std::size_t k = 0; k < n; ++k) {
      int rc = sqlite3_bind_text64(st->raw(), static_cast<int>(6 + k), ids[off + k].data(), ids[off + k].size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
      if (rc != SQLITE_OK) {
        return AppError::database(kOp, std::string("Messages (filtered) query: ") + sqlite3_errmsg(db.raw()));
      }
    }
    std::vector<MessageDto> chunk;
    read_messages(*st, schema, true, chunk, drops);
    for (auto& m : chunk) {
      if (seen.insert(m.rowid).second) out.push_back(std::move(m));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MessageDto& a, const MessageDto& b) { return a.rowid < b.rowid; });
  if (drops.dropped > 0) {
    logging::warn("im_diag", "iMessage messages (filtered): row-level mapping errors across all chunks",
                  {{"extractor", extractor}, {"dropped_rows", drops.dropped}, {"kept_rows", out.size()}});
  }
  if (drops.empty > 0) {
    logging::info("im_diag", "iMessage messages (filtered): empty-content rows dropped post-decode",
                  {{"extractor", extractor}, {"empty_content_drops", drops.empty}, {"kept_rows", out.size()}});
  }
  logging::info("im_diag", "iMessage messages: filtered by selected_chat_ids",
                {{"extractor", extractor}, {"selected_chat_count", ids.size()}, {"kept_rows", out.size()}});
  return out;
}

// Reads one table of the reader with its own drop logging.
template <class T, class Map>
std::vector<T> read_logged(db::Statement& st, const char* extractor, const char* per_row, const char* summary,
                           bool with_total, Map map) {
  std::vector<T> out;
  std::size_t dropped = 0;
  for (;;) {
    auto more = st.step();
    std::string err;
    if (!more) {
      err = more.error().message;
    } else if (!*more) {
      break;
    } else {
      auto v = map(st.raw());
      if (v) {
        out.push_back(std::move(v).value());
        continue;
      }
      err = v.error();
    }
    ++dropped;
    logging::debug("parse", per_row,
                   {{"extractor", extractor}, {"dropped_so_far", dropped}, {"error_code", "parse.row_drop"}, {"error", err}});
    if (!more) break;
  }
  if (dropped > 0) {
    if (with_total) {
      logging::warn("im_diag", summary,
                    {{"extractor", extractor},
                     {"dropped_rows", dropped},
                     {"kept_rows", out.size()},
                     {"total_rows", dropped + out.size()}});
    } else {
      logging::warn("im_diag", summary, {{"extractor", extractor}, {"dropped_rows", dropped}, {"kept_rows", out.size()}});
    }
  }
  return out;
}

}  // namespace

db::SqlResult<db::Database> open_messages_db(const fs::path& path) {
  return db::Database::open(path.string(), db::OpenOptions::read_only_file());
}

std::chrono::sys_seconds message_date(std::int64_t stored, SchemaType schema) {
  std::int64_t secs = schema == SchemaType::Modern ? stored / 1'000'000'000 : stored;
  auto now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
  if (secs > kMaxUnixSeconds - platform::kAppleEpochUnixSeconds) return now();
  std::int64_t unix_secs = secs + platform::kAppleEpochUnixSeconds;
  if (unix_secs < kMinUnixSeconds || unix_secs > kMaxUnixSeconds) return now();
  return std::chrono::sys_seconds{std::chrono::seconds{unix_secs}};
}

const char* mime_for_extension(std::string_view e) {
  struct Entry {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Entry kTable[] = {
      {"jpg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"gif", "image/gif"}, {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"webp", "image/webp"}, {"heic", "image/heic"},
      {"heics", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"}, {"mp4", "video/mp4"},
      {"m4v", "video/mp4"}, {"mov", "video/quicktime"}, {"qt", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"}, {"3gp", "video/3gpp"}, {"3gpp", "video/3gpp"}, {"3g2", "video/3gpp2"},
      {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"m4a", "audio/mp4"},
      {"caf", "audio/x-caf"}, {"aac", "audio/aac"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
      {"amr", "audio/amr"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"aifc", "audio/aiff"},
      {"flac", "audio/flac"}, {"opus", "audio/opus"}, {"pdf", "application/pdf"}, {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"}, {"log", "text/plain"}, {"htm", "text/html"}, {"html", "text/html"},
      {"csv", "text/csv"}, {"rtf", "application/rtf"}, {"xml", "application/xml"}, {"vcf", "text/vcard"},
      {"vcard", "text/vcard"}, {"ics", "text/calendar"}, {"zip", "application/zip"}, {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"}, {"gz", "application/gzip"},
      {"gzip", "application/gzip"}, {"json", "application/json"},
  };
  for (const auto& entry : kTable) {
    if (entry.ext == e) return entry.mime;
  }
  return "application/octet-stream";
}

std::optional<std::string> attachment_mime_type(const std::optional<std::string>& stored, std::string_view rel) {
  if (stored && !unicode::trim_white_space(*stored).empty()) return *stored;
  auto slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = last.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return std::nullopt;
  return std::string(mime_for_extension(unicode::to_lower_full(ext)));
}

std::string attachment_filename(const std::optional<std::string>& transfer_name,
                                const std::optional<std::string>& recorded_path, std::int64_t rowid) {
  if (transfer_name && !unicode::trim_white_space(*transfer_name).empty()) return *transfer_name;
  if (recorded_path) {
    fs::path p(*recorded_path);
    std::string last = p.filename().string();
    if (!last.empty()) return unicode::lossy_utf8(last);
  }
  return "attachment_" + std::to_string(rowid);
}

Result<SchemaType> detect_schema(db::Database& db) {
  auto st = db.prepare(kSchemaSql);
  if (!st) return st.error().to_app_error(kOp, "Schema detect prepare");
  auto names = db::LoggedRows<std::string>::logged(*st, "sms_parser::detect_schema",
                                                   [](const db::Row& r) { return r.text(0); });
  bool modern = std::find(names.begin(), names.end(), "message") != names.end();
  bool legacy = std::find(names.begin(), names.end(), "ZMESSAGE") != names.end();
  if (!modern && !legacy) return AppError::parse("sms.db: no known message table found");
  SchemaType s = modern ? SchemaType::Modern : SchemaType::Legacy;
  logging::info("parse", std::string("sms.db schema: ") + schema_name(s));
  return s;
}

Result<std::vector<HandleEntry>> extract_handles(db::Database& db, SchemaType schema) {
  auto st = db.prepare(schema == SchemaType::Modern ? "SELECT ROWID, id FROM handle"
                                                    : "SELECT ZROWID, ZUNIQUEID FROM ZHANDLE");
  if (!st) return st.error().to_app_error(kOp, "Handles prepare");
  return read_logged<HandleEntry>(*st, "extract_handles", "iMessage handles: row dropped (mapping error)",
                                  "iMessage handles: row-level mapping errors", false,
                                  [](sqlite3_stmt* s) -> platform::Expected<HandleEntry, std::string> {
                                    auto id = col_i64(s, 0);
                                    if (!id) return platform::Unexpected{id.error()};
                                    auto ident = col_text(s, 1);
                                    if (!ident) return platform::Unexpected{ident.error()};
                                    return HandleEntry{std::move(ident).value(), *id};
                                  });
}

Result<std::vector<ChatDto>> extract_chats(db::Database& db, SchemaType schema) {
  auto st = db.prepare(schema == SchemaType::Modern ? kModernChatsSql : kLegacyChatsSql);
  if (!st) return st.error().to_app_error(kOp, "Chats prepare");
  return read_logged<ChatDto>(*st, "extract_chats", "iMessage chats: row dropped (mapping error)",
                              "iMessage chats: row-level mapping errors", false,
                              [](sqlite3_stmt* s) -> platform::Expected<ChatDto, std::string> {
                                ChatDto c;
                                auto id = col_i64(s, 0);
                                if (!id) return platform::Unexpected{id.error()};
                                auto ident = col_text(s, 1);
                                if (!ident) return platform::Unexpected{ident.error()};
                                auto name = col_opt_text(s, 2);
                                if (!name) return platform::Unexpected{name.error()};
                                auto style = col_opt_i32(s, 3);
                                if (!style) return platform::Unexpected{style.error()};
                                auto members = col_opt_text(s, 4);
                                if (!members) return platform::Unexpected{members.error()};
                                c.rowid = *id;
                                c.chat_identifier = std::move(ident).value();
                                c.display_name = std::move(*name);
                                c.style = style->value_or(0);
                                c.handle_ids = parse_id_list(*members);
                                return c;
                              });
}

Result<std::vector<MessageDto>> extract_messages(db::Database& db, SchemaType schema, const ParseOptions& o) {
  if (o.selected_chat_ids) return extract_messages_selected(db, schema, o);
  auto st = db.prepare(message_sql(schema, ""));
  if (!st) return st.error().to_app_error(kOp, "Messages prepare");
  log_parser_breakdown(db, schema, o.after_rowid, bound_window_start(o, schema));
  bind_bounds(*st, bound_values(o, schema));
  std::vector<MessageDto> out;
  Drops drops;
  read_messages(*st, schema, false, out, drops);
  const char* extractor = "extract_messages";
  if (drops.dropped > 0) {
    std::size_t total = drops.dropped + out.size();
    logging::warn("im_diag", "iMessage messages: rows dropped — see parse-target debug lines for per-row context",
                  {{"extractor", extractor},
                   {"dropped_rows", drops.dropped},
                   {"kept_rows", out.size()},
                   {"total_rows", total},
                   {"drop_rate_pct", static_cast<double>(drops.dropped) * 100.0 / static_cast<double>(total)}});
  }
  if (drops.empty > 0) {
    logging::info("im_diag",
                  "iMessage messages: empty-content rows dropped post-decode (unsend tombstones, payload-only rows, etc.)",
                  {{"extractor", extractor}, {"empty_content_drops", drops.empty}, {"kept_rows", out.size()}});
  }
  return out;
}

Result<std::vector<AttachmentDto>> extract_attachments(db::Database& db, SchemaType schema, const ParseOptions& o) {
  auto st = db.prepare(schema == SchemaType::Modern ? kModernAttachmentsSql : kLegacyAttachmentsSql);
  if (!st) return st.error().to_app_error(kOp, "Attachments prepare");
  bind_bounds(*st, bound_values(o, schema));
  return read_logged<AttachmentDto>(
      *st, "extract_attachments", "iMessage attachments: row dropped (mapping error)",
      "iMessage attachments: row-level mapping errors", true,
      [](sqlite3_stmt* s) -> platform::Expected<AttachmentDto, std::string> {
        auto id = col_i64(s, 0);
        if (!id) return platform::Unexpected{id.error()};
        auto path = col_opt_text(s, 1);
        if (!path) return platform::Unexpected{path.error()};
        auto transfer = col_opt_text(s, 2);
        if (!transfer) return platform::Unexpected{transfer.error()};
        auto bytes = col_opt_i64(s, 3);
        if (!bytes) return platform::Unexpected{bytes.error()};
        auto mime = col_opt_text(s, 4);
        if (!mime) return platform::Unexpected{mime.error()};
        AttachmentDto a;
        a.rowid = *id;
        a.relative_path = normalize_relative_path(path->value_or(""));
        a.total_bytes = bytes->value_or(0);
        a.mime_type = attachment_mime_type(*mime, a.relative_path);
        a.filename = attachment_filename(*transfer, *path, a.rowid);
        return a;
      });
}

namespace {
Result<ParseResult> parse_from_inner(const std::optional<fs::path>& backup_root, const fs::path& db_path,
                                     const ParseOptions& options, const platform::CancellationToken* cancel) {
  auto opened = open_messages_db(db_path);
  if (!opened) return opened.error().to_app_error(kOp, "Cannot open sms.db");
  db::Database db = std::move(opened).value();
  if (cancel) db.interrupt_on(*cancel);
  // An interrupted statement ends like the end of its rows; the check after each step
  // keeps a cancelled read from passing for a complete one.
  auto check = [&]() -> Result<void> {
    if (cancel && cancel->is_cancelled()) return AppError::cancelled("iMessage: while reading messages");
    return {};
  };
  QM_TRY(check());
  SchemaType schema = QM_TRY(detect_schema(db));
  ParseResult r;
  r.handles = QM_TRY(extract_handles(db, schema));
  QM_TRY(check());
  r.chats = QM_TRY(extract_chats(db, schema));
  QM_TRY(check());
  r.messages = QM_TRY(extract_messages(db, schema, options));
  QM_TRY(check());
  r.attachments = QM_TRY(extract_attachments(db, schema, options));
  QM_TRY(check());
  if (options.resolve_attachments && !r.attachments.empty()) {
    if (backup_root) {
      std::string manifest = unicode::lossy_utf8((*backup_root / "Manifest.db").string());
      QM_TRY(resolve_attachments(*backup_root, manifest, r.attachments));
    } else {
      QM_TRY(resolve_mac_attachments(r.attachments));
    }
  }
  return r;
}

}  // namespace

Result<ParseResult> parse_from(const std::optional<fs::path>& backup_root, const fs::path& db_path,
                               const ParseOptions& options, const platform::CancellationToken* cancel) {
  auto r = parse_from_inner(backup_root, db_path, options, cancel);
  // An interrupted statement can surface as any step's error; cancellation wins.
  if (cancel && cancel->is_cancelled()) return AppError::cancelled("iMessage: while reading messages");
  return r;
}

Result<std::optional<std::int64_t>> apple_date_for_rowid(const fs::path& db_path, std::int64_t rowid) {
  if (rowid < 1) return std::optional<std::int64_t>{};
  auto opened = open_messages_db(db_path);
  if (!opened) return opened.error().to_app_error(kOp, "apple_date_for_rowid open");
  db::Database db = std::move(opened).value();
  auto st = db.prepare(kSchemaSql);
  if (!st) return st.error().to_app_error(kOp, "date-for-rowid probe prepare");
  auto names = db::LoggedRows<std::string>::logged(*st, "sms_parser::apple_date_for_rowid probe",
                                                   [](const db::Row& r) { return r.text(0); });
  const char* sql = nullptr;
  if (std::find(names.begin(), names.end(), "message") != names.end()) {
    sql = "SELECT date FROM message WHERE ROWID = ?1 LIMIT 1";
  } else if (std::find(names.begin(), names.end(), "ZMESSAGE") != names.end()) {
    sql = "SELECT ZDATE FROM ZMESSAGE WHERE ZROWID = ?1 LIMIT 1";
  } else {
    return AppError::parse("apple_date_for_rowid: no known message table");
  }
  std::optional<std::int64_t> date;
  if (auto q = db.prepare(sql)) {
    q->bind(1, rowid);
    auto more = q->step();
    if (more && *more && sqlite3_column_type(q->raw(), 0) == SQLITE_INTEGER) date = sqlite3_column_int64(q->raw(), 0);
  }
  if (!date) {
    logging::info("im_diag", "apple_date_for_rowid: row missing or NULL date — caller falls back to full scan",
                  {{"rowid", rowid}});
  }
  return date;
}

Result<void> probe_mac_chat_db(const std::optional<fs::path>& home_override) {
  auto home = home_override ? home_override : platform::home_dir();
  if (!home) return AppError::io(error::code::kIoUnspecified, "Cannot resolve home directory");
  auto opened = open_messages_db(*home / "Library/Messages/chat.db");
  if (!opened) return opened.error().to_app_error(kOp, "Cannot open chat.db");
  auto st = opened->prepare("SELECT COUNT(*) FROM message LIMIT 1");
  if (!st) return st.error().to_app_error(kOp, "Cannot read chat.db");
  auto more = st->step();
  if (!more) return more.error().to_app_error(kOp, "Cannot read chat.db");
  if (!*more) return AppError::database(kOp, "Cannot read chat.db: no row");
  return {};
}

void log_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid, std::int64_t window_start) {
  const char* sql =
      schema == SchemaType::Modern
          ? "SELECT COALESCE(item_type, 0), COALESCE(associated_message_type, 0), CASE WHEN text IS NOT NULL OR "
            "attributedBody IS NOT NULL THEN 1 ELSE 0 END, COALESCE(is_from_me, 0), COUNT(*) FROM message WHERE "
            "ROWID > ?1 AND (?2 = 0 OR date >= ?2) GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC"
          : "SELECT COALESCE(ZITEMTYPE, 0), COALESCE(ZASSOCIATEDMESSAGETYPE, 0), CASE WHEN ZTEXT IS NOT NULL OR "
            "ZATTRIBUTEDBODY IS NOT NULL THEN 1 ELSE 0 END, COALESCE(ZISFROMME, 0), COUNT(*) FROM ZMESSAGE WHERE "
            "ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2) GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC";
  auto st = db.prepare(sql);
  if (!st) return;
  struct Row {
    std::int32_t item_type, assoc, has_content, from_me;
    std::int64_t count;
  };
  std::vector<Row> rows;
  bool bound = sqlite3_bind_int64(st->raw(), 1, after_rowid) == SQLITE_OK &&
               sqlite3_bind_int64(st->raw(), 2, window_start) == SQLITE_OK;
  if (bound) {
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      sqlite3_stmt* s = st->raw();
      bool ok = true;
      std::int32_t v[4] = {};
      for (int i = 0; i < 4 && ok; ++i) {
        ok = sqlite3_column_type(s, i) == SQLITE_INTEGER;
        if (ok) {
          auto x = sqlite3_column_int64(s, i);
          ok = x >= INT32_MIN && x <= INT32_MAX;
          v[i] = static_cast<std::int32_t>(x);
        }
      }
      ok = ok && sqlite3_column_type(s, 4) == SQLITE_INTEGER;
      if (ok) rows.push_back({v[0], v[1], v[2], v[3], sqlite3_column_int64(s, 4)});
    }
  }
  std::int64_t total = 0;
  std::int64_t visible = 0;
  for (const auto& r : rows) {
    total += r.count;
    if (r.item_type == 0 && r.assoc == 0 && r.has_content == 1) visible += r.count;
  }
  const char* schema_text = schema_lower_name(schema);
  logging::info("im_diag",
                "iMessage parser breakdown — visible_subset = item_type=0 + associated_message_type=0 + has_content "
                "(matches what the iPhone Messages app shows)",
                {{"schema", schema_text}, {"parser_total", total}, {"parser_visible_subset", visible}});
  for (const auto& r : rows) {
    logging::info("im_diag", "iMessage parser breakdown row",
                  {{"stage", "parser"},
                   {"schema", schema_text},
                   {"item_type", r.item_type},
                   {"associated_message_type", r.assoc},
                   {"has_content", r.has_content},
                   {"is_from_me", r.from_me},
                   {"count", r.count}});
  }
}

}  // namespace qm::parse
