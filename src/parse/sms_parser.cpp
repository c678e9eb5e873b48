#include "parse/sms_parser.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "db/cache_db.h"
#include "logging/log.h"
#include "parse/attachments.h"
#include "parse/attributed_body.h"
#include "parse/mac_store.h"
#include "parse/sms_diagnostics.h"
#include "parse/sms_rows.h"
#include "parse/sms_statements.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kParserOp = "unknown";
constexpr std::size_t kChunk = 500;

struct Drops {
  std::size_t dropped = 0;
  std::size_t empty = 0;
  bool ended_early = false;  // a failed step ended a statement's rows
};

void bind_bounds(db::Statement& st, const BoundValues& b) {
  st.bind(1, b.after_rowid)
      .bind(2, b.window_start)
      .bind(3, b.before_rowid)
      .bind(4, b.after_date)
      .bind(5, b.upper_date);
}

// Steps a message statement, mapping and keeping rows. Messages are appended to `out`,
// rows that fail to map to `unreadable`.
void read_messages(db::Statement& st, SchemaType schema, bool filtered,
                   std::vector<MessageDto>& out, Drops& drops,
                   std::vector<UnreadableMessage>& unreadable) {
  db::RowLogger dropped_here(
      db::RowDropLog::reader(filtered ? "run_filtered_message_chunk" : "extract_messages",
                             filtered ? "iMessage messages (filtered): row dropped (mapping error)"
                                      : "iMessage messages: row dropped (mapping error)",
                             {}));
  for (;;) {
    auto more = st.step();
    std::string err;
    if (!more) {
      err = more.error().message;
    } else if (!*more) {
      break;
    } else {
      const db::Row row = st.row();
      auto mapped = map_message_into(row, schema, out.emplace_back());
      if (!mapped || !*mapped) out.pop_back();
      if (mapped) {
        if (!*mapped) {
          ++drops.empty;
          logging::debug("parse",
                         filtered ? "iMessage messages (filtered): empty-content row dropped "
                                    "(text='' or attributedBody "
                                    "decoded to nothing, no attachments)"
                                  : "iMessage messages: empty-content row dropped (text='' or "
                                    "attributedBody decoded "
                                    "to nothing, no attachments)",
                         {{"message_id", row.i64(0).value_or(0)}});
        }
        continue;
      }
      err = mapped.error();
      unreadable.push_back(unreadable_message(row, schema));
    }
    ++drops.dropped;
    dropped_here.drop(err);
    if (!more) {  // a failing step ends the statement's rows
      drops.ended_early = true;
      break;
    }
  }
}

// An upper bound on the rows the whole-archive message statement gives: the span of
// ROWIDs inside its ROWID bounds, both ends read from the table's b-tree without a scan.
// The list is allocated once for that many (a reservation: pages never filled are never
// touched), so it is not moved again and again as it grows; 0 when unknown.
std::size_t message_rows_bound(db::Database& db, SchemaType schema, const BoundValues& b) {
  constexpr std::int64_t kCap = std::int64_t{1} << 23;
  auto st = db.prepare(sms_sql::message_rowid_span(schema));
  if (!st) return 0;
  auto more = st->step();
  if (!more || !*more) return 0;
  const db::Row row = st->row();
  auto low = row.opt_i64(0).value_or(std::nullopt);
  auto high = row.opt_i64(1).value_or(std::nullopt);
  if (!low || !high) return 0;
  // The lower ROWID bound holds for every row (the upper one can be passed by date); it
  // names the same ROWID only in the modern shape.
  if (schema == SchemaType::Modern) low = std::max(*low, b.after_rowid);
  if (*high < *low) return 0;
  // Both ends are 64-bit, so the span is taken in unsigned arithmetic.
  const auto span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low) + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(span, kCap));
}

// True for a database of the current shape that has the "Recently Deleted" table.
Result<bool> has_recently_deleted(db::Database& db, SchemaType schema) {
  if (schema != SchemaType::Modern) return false;
  auto st = db.prepare(sms_sql::kRecentlyDeletedProbe);
  if (!st) return st.error().to_app_error(kParserOp, "Schema probe prepare");
  auto more = st->step();
  if (!more) return more.error().to_app_error(kParserOp, "Schema probe");
  if (!*more) return false;
  auto n = st->row().i64(0);
  return n && *n > 0;
}

Result<std::vector<MessageDto>> extract_messages_selected(
    db::Database& db, SchemaType schema, const ParseOptions& o, bool* ended_early,
    std::vector<UnreadableMessage>& unreadable) {
  const auto& ids = *o.selected_chat_ids;
  const char* extractor = "extract_messages_selected";
  if (ids.empty()) {
    logging::info("im_diag", "iMessage: selected_chat_ids is empty — returning empty message list",
                  {{"extractor", extractor}});
    return std::vector<MessageDto>{};
  }
  std::int64_t window_start = bound_window_start(o, schema);
  std::jthread breakdown = start_parser_breakdown(db, schema, o.after_rowid, window_start);
  BoundValues b = bound_values(o, schema);
  const bool skip_deleted = QM_TRY(has_recently_deleted(db, schema));

  std::vector<MessageDto> out;
  std::unordered_set<std::int64_t> seen, seen_unreadable;
  Drops drops;
  for (std::size_t off = 0; off < ids.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, ids.size() - off);
    auto st = db.prepare(sms_sql::messages(schema, n, skip_deleted));
    if (!st) return st.error().to_app_error(kParserOp, "Messages (filtered) prepare");
    bind_bounds(*st, b);
    for (std::size_t k = 0; k < n; ++k) st->bind(static_cast<int>(6 + k), ids[off + k]);
    if (auto bad = st->bind_error())
      return bad->to_app_error(kParserOp, "Messages (filtered) query");
    std::vector<MessageDto> chunk;
    std::vector<UnreadableMessage> bad;
    read_messages(*st, schema, true, chunk, drops, bad);
    for (auto& m : chunk) {
      if (seen.insert(m.rowid).second) out.push_back(std::move(m));
    }
    // A message in chats of two chunks is read by both.
    for (auto& u : bad) {
      if (u.rowid == 0 || seen_unreadable.insert(u.rowid).second)
        unreadable.push_back(std::move(u));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MessageDto& a, const MessageDto& b) { return a.rowid < b.rowid; });
  if (drops.dropped > 0) {
    logging::warn(
        "im_diag", "iMessage messages (filtered): row-level mapping errors across all chunks",
        {{"extractor", extractor}, {"dropped_rows", drops.dropped}, {"kept_rows", out.size()}});
  }
  if (drops.empty > 0) {
    logging::info("im_diag", "iMessage messages (filtered): empty-content rows dropped post-decode",
                  {{"extractor", extractor},
                   {"empty_content_drops", drops.empty},
                   {"kept_rows", out.size()}});
  }
  logging::info(
      "im_diag", "iMessage messages: filtered by selected_chat_ids",
      {{"extractor", extractor}, {"selected_chat_count", ids.size()}, {"kept_rows", out.size()}});
  if (ended_early != nullptr && drops.ended_early) *ended_early = true;
  return out;
}

}  // namespace

db::SqlResult<db::Database> open_messages_db(const fs::path& path) {
  return db::Database::open(path.string(), db::OpenOptions::read_only_file());
}

Result<SchemaType> detect_schema(db::Database& db) {
  auto st = db.prepare(sms_sql::kSchema);
  if (!st) return st.error().to_app_error(kParserOp, "Schema detect prepare");
  auto names = db::LoggedRows<std::string>::logged(*st, "sms_parser::detect_schema",
                                                   [](const db::Row& r) { return r.text(0); });
  bool modern = std::find(names.begin(), names.end(), "message") != names.end();
  bool legacy = std::find(names.begin(), names.end(), "ZMESSAGE") != names.end();
  if (!modern && !legacy) return AppError::parse("sms.db: no known message table found");
  SchemaType s = modern ? SchemaType::Modern : SchemaType::Legacy;
  logging::info("parse", std::string("sms.db schema: ") + schema_name(s));
  return s;
}

Result<void> check_message_table(db::Database& db, SchemaType schema, std::string_view file_name) {
  const std::string_view table = sms_sql::message_table(schema);
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return st.error().to_app_error(kParserOp, "Message columns prepare");
  st->bind(1, table);
  std::vector<std::string> present;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error().to_app_error(kParserOp, "Message columns");
    if (!*more) break;
    if (auto name = st->row().text(0)) present.push_back(platform::to_lower_ascii(*name));
  }
  std::string missing;
  for (std::string_view c : sms_sql::message_columns(schema)) {
    if (std::find(present.begin(), present.end(), platform::to_lower_ascii(c)) != present.end())
      continue;
    missing += std::string(missing.empty() ? "" : ", ") + "\"" + std::string(c) + "\"";
  }
  if (missing.empty()) return {};
  return AppError::parse("Unsupported Messages store: the " + std::string(table) + " table of " +
                         std::string(file_name) + " is missing [" + missing +
                         "]. Messages stores older than macOS 10.12 and iOS 10 aren't supported.");
}

std::optional<std::string> too_old_store(db::Database& db, std::string_view file_name) {
  auto schema = detect_schema(db);
  if (!schema) return std::nullopt;
  auto checked = check_message_table(db, *schema, file_name);
  if (checked || checked.error().kind() != error::Kind::Parse) return std::nullopt;
  return checked.error().message();
}

std::optional<std::string> too_old_store(const db::ForeignDb& db, std::string_view file_name) {
  auto conn = db::open_immutable(db);
  if (!conn) return std::nullopt;
  return too_old_store(*conn, file_name);
}

Result<std::vector<HandleEntry>> extract_handles(db::Database& db, SchemaType schema,
                                                 bool* ended_early) {
  auto st = db.prepare(sms_sql::handles(schema));
  if (!st) return st.error().to_app_error(kParserOp, "Handles prepare");
  return db::LoggedRows<HandleEntry>::logged(
      *st,
      db::RowDropLog::reader("extract_handles", "iMessage handles: row dropped (mapping error)",
                             "iMessage handles: row-level mapping errors"),
      map_handle, ended_early);
}

Result<std::vector<ChatDto>> extract_chats(db::Database& db, SchemaType schema, bool* ended_early) {
  auto st = db.prepare(sms_sql::chats(schema));
  if (!st) return st.error().to_app_error(kParserOp, "Chats prepare");
  return db::LoggedRows<ChatDto>::logged(
      *st,
      db::RowDropLog::reader("extract_chats", "iMessage chats: row dropped (mapping error)",
                             "iMessage chats: row-level mapping errors"),
      map_chat, ended_early);
}

Result<std::vector<MessageDto>> extract_messages(db::Database& db, SchemaType schema,
                                                 const ParseOptions& o, bool* ended_early,
                                                 std::vector<UnreadableMessage>* unreadable) {
  std::vector<UnreadableMessage> unused;
  std::vector<UnreadableMessage>& bad = unreadable != nullptr ? *unreadable : unused;
  if (o.selected_chat_ids) return extract_messages_selected(db, schema, o, ended_early, bad);
  const bool skip_deleted = QM_TRY(has_recently_deleted(db, schema));
  auto st = db.prepare(sms_sql::messages(schema, 0, skip_deleted));
  if (!st) return st.error().to_app_error(kParserOp, "Messages prepare");
  std::jthread breakdown =
      start_parser_breakdown(db, schema, o.after_rowid, bound_window_start(o, schema));
  const BoundValues bounds = bound_values(o, schema);
  bind_bounds(*st, bounds);
  std::vector<MessageDto> out;
  try {
    out.reserve(message_rows_bound(db, schema, bounds));
  } catch (const std::exception&) {
    // No room reserved: the list grows as it goes.
  }
  // A whole archive's list spans a hundred megabytes or more, which the transform later
  // reads out of order, one conversation at a time.
  platform::prefer_large_pages(out);
  Drops drops;
  read_messages(*st, schema, false, out, drops, bad);
  const char* extractor = "extract_messages";
  if (drops.dropped > 0) {
    std::size_t total = drops.dropped + out.size();
    logging::warn(
        "im_diag",
        "iMessage messages: rows dropped — see parse-target debug lines for per-row context",
        {{"extractor", extractor},
         {"dropped_rows", drops.dropped},
         {"kept_rows", out.size()},
         {"total_rows", total},
         {"drop_rate_pct",
          static_cast<double>(drops.dropped) * 100.0 / static_cast<double>(total)}});
  }
  if (drops.empty > 0) {
    logging::info("im_diag",
                  "iMessage messages: empty-content rows dropped post-decode (unsend tombstones, "
                  "payload-only rows, etc.)",
                  {{"extractor", extractor},
                   {"empty_content_drops", drops.empty},
                   {"kept_rows", out.size()}});
  }
  if (ended_early != nullptr && drops.ended_early) *ended_early = true;
  return out;
}

Result<std::vector<AttachmentDto>> extract_attachments(db::Database& db, SchemaType schema,
                                                       const ParseOptions& o, bool* ended_early) {
  const bool skip_deleted = QM_TRY(has_recently_deleted(db, schema));
  auto st = db.prepare(sms_sql::attachments(schema, skip_deleted));
  if (!st) return st.error().to_app_error(kParserOp, "Attachments prepare");
  bind_bounds(*st, bound_values(o, schema));
  return db::LoggedRows<AttachmentDto>::logged(
      *st,
      db::RowDropLog::reader("extract_attachments",
                             "iMessage attachments: row dropped (mapping error)",
                             "iMessage attachments: row-level mapping errors", true),
      map_attachment, ended_early);
}

namespace {
Result<ParseResult> parse_from_inner(db::BackupFolder* backup, const fs::path& db_path,
                                     const ParseOptions& options,
                                     const platform::CancellationToken* cancel) {
  auto opened = open_messages_db(db_path);
  if (!opened) return opened.error().to_app_error(kParserOp, "Cannot open sms.db");
  db::Database db = std::move(opened).value();
  if (cancel) db.interrupt_on(*cancel);
  // An interrupted statement ends like the end of its rows; the check after each step
  // keeps a cancelled read from passing for a complete one.
  auto check = [&]() -> Result<void> {
    if (cancel && cancel->is_cancelled())
      return AppError::cancelled("iMessage: while reading messages");
    return {};
  };
  QM_TRY(check());
  SchemaType schema = QM_TRY(detect_schema(db));
  QM_TRY(check_message_table(db, schema, backup != nullptr ? "sms.db" : "chat.db"));
  ParseResult r;
  r.handles = QM_TRY(extract_handles(db, schema, &r.ended_early));
  QM_TRY(check());
  r.chats = QM_TRY(extract_chats(db, schema, &r.ended_early));
  QM_TRY(check());
  r.messages = QM_TRY(extract_messages(db, schema, options, &r.ended_early, &r.unreadable));
  QM_TRY(check());
  r.attachments = QM_TRY(extract_attachments(db, schema, options, &r.ended_early));
  QM_TRY(check());
  if (r.ended_early)
    logging::warn("im_diag",
                  "iMessage: the messages database is damaged \u2014 a read stopped at a failed "
                  "step; what was read is kept",
                  {{"messages", r.messages.size()}});
  if (options.resolve_attachments && !r.attachments.empty()) {
    if (backup != nullptr) {
      QM_TRY(resolve_attachments(*backup, r.attachments));
      r.attachments_root = backup->root().string();
    } else {
      QM_TRY(resolve_mac_attachments(r.attachments));
      if (auto home = platform::home_dir())
        r.attachments_root = mac_attachments_dir(*home).string();
    }
  }
  return r;
}

}  // namespace

Result<ParseResult> parse_from(db::BackupFolder* backup, const fs::path& db_path,
                               const ParseOptions& options,
                               const platform::CancellationToken* cancel) {
  auto r = parse_from_inner(backup, db_path, options, cancel);
  // An interrupted statement can surface as any step's error; cancellation wins.
  if (cancel && cancel->is_cancelled())
    return AppError::cancelled("iMessage: while reading messages");
  // A damaged database is reported with its name: the backup's file path is a hash.
  const std::string name = backup != nullptr ? "sms.db" : "chat.db";
  if (!r && r.error().kind() == error::Kind::Database &&
      r.error().message().find(name) == std::string::npos)
    return AppError::database(r.error().operation(), r.error().message() + " (in " + name + ")",
                              r.error().code());
  return r;
}

Result<std::optional<std::int64_t>> apple_date_for_rowid(const fs::path& db_path,
                                                         std::int64_t rowid) {
  if (rowid < 1) return std::optional<std::int64_t>{};
  auto opened = open_messages_db(db_path);
  if (!opened) return opened.error().to_app_error(kParserOp, "apple_date_for_rowid open");
  db::Database db = std::move(opened).value();
  auto st = db.prepare(sms_sql::kSchema);
  if (!st) return st.error().to_app_error(kParserOp, "date-for-rowid probe prepare");
  auto names = db::LoggedRows<std::string>::logged(*st, "sms_parser::apple_date_for_rowid probe",
                                                   [](const db::Row& r) { return r.text(0); });
  const char* sql = nullptr;
  if (std::find(names.begin(), names.end(), "message") != names.end()) {
    sql = sms_sql::message_date(SchemaType::Modern);
  } else if (std::find(names.begin(), names.end(), "ZMESSAGE") != names.end()) {
    sql = sms_sql::message_date(SchemaType::Legacy);
  } else {
    return AppError::parse("apple_date_for_rowid: no known message table");
  }
  std::optional<std::int64_t> date;
  if (auto q = db.prepare(sql)) {
    q->bind(1, rowid);
    auto more = q->step();
    if (more && *more) date = q->row().opt_i64(0).value_or(std::nullopt);
  }
  if (!date) {
    logging::info("im_diag",
                  "apple_date_for_rowid: row missing or NULL date — caller falls back to full scan",
                  {{"rowid", rowid}});
  }
  return date;
}

}  // namespace qm::parse
