#include "picker/imessage_counts.h"

#include <algorithm>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "logging/log.h"
#include "parse/attachments.h"
#include "parse/sms_anchor.h"
#include "picker/imessage_sql.h"
#include "picker/uploadable.h"
#include "platform/files.h"

namespace qm::picker {

namespace {

constexpr const char* kImCountsTarget = "picker";

using im_sql::Schema;

// The schema of a Messages database; None when the probe fails or finds neither table.
Schema probe(db::Database& conn) {
  return im_sql::probe_schema(conn, "im_diag",
                              "iMessage schema probe: sqlite_master name row dropped");
}

// Messages the user deleted on the phone wait in their own table and never go up.
bool keeps_deleted_apart(db::Database& conn) {
  auto n = conn.query_i64(im_sql::kHasRecoverable);
  return n && n->value_or(0) > 0;
}

std::optional<std::int64_t> count(db::Database& conn, const std::string& sql,
                                  const std::vector<std::int64_t>& params) {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  if (st->bind_error()) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto v = st->row().i64(0);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Logs how the message rows divide by kind (debug logging only).
void log_breakdown(db::Database& conn, Schema schema, std::int64_t anchor) {
  const bool modern = schema == Schema::Modern;
  if (auto visible =
          count(conn, modern ? im_sql::kVisibleModern : im_sql::kVisibleLegacy, {anchor, 0})) {
    logging::info("im_diag",
                  modern ? "iMessage 'real visible' subset (non-empty content, item_type=0, "
                           "associated_message_type=0)"
                         : "iMessage 'real visible' subset (Legacy schema)",
                  {{"visible_count", *visible}});
  }
  auto st = conn.prepare(modern ? im_sql::kBreakdownModern : im_sql::kBreakdownLegacy);
  if (!st) return;
  st->bind(1, anchor).bind(2, 0);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    const db::Row r = st->row();
    auto it = r.opt_i32(0), amt = r.opt_i32(1), content = r.opt_i32(2), ifm = r.opt_i32(3);
    auto n = r.i64(4);
    if (!it || !amt || !content || !ifm || !n) continue;
    logging::info("im_diag",
                  modern ? "iMessage breakdown row (item_type / associated_message_type / "
                           "has_content / is_from_me)"
                         : "iMessage breakdown row (Legacy schema)",
                  {{"item_type", it->value_or(0)},
                   {"associated_message_type", amt->value_or(0)},
                   {"has_content", content->value_or(0)},
                   {"is_from_me", ifm->value_or(0)},
                   {"count", *n}});
  }
}

// Creates qm_new_cutoffs on `conn` and fills it (a chat listed twice keeps its later
// cursor). False when the table cannot be created; a failing insert skips its pair.
bool stage_cutoffs(db::Database& conn, const ImessageCutoffs& cutoffs, bool need_insert) {
  if (!conn.exec(im_sql::kCreateCutoffs)) return false;
  auto ins = conn.prepare(im_sql::kInsertCutoff);
  if (!ins) return !need_insert;
  for (const auto& [chat, last] : cutoffs) {
    if (!ins->reset()) continue;
    ins->bind(1, chat).bind(2, last);
    (void)ins->run();
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> count_resolvable_attachments(
    db::Database& conn, const std::string& sql, const std::vector<std::int64_t>& params,
    const std::optional<std::string>& backup_root) {
  if (!backup_root) return count(conn, sql, params);
  std::string listing = replace_first(sql, im_sql::kModernMediaHead, im_sql::kModernMediaList);
  listing = replace_first(std::move(listing), im_sql::kLegacyMediaHead, im_sql::kLegacyMediaList);
  if (listing == sql) {
    logging::warn(
        "im_diag",
        "attachment count query has an unexpected shape — counting without file resolution");
    return count(conn, sql, params);
  }
  auto st = conn.prepare(listing);
  if (!st) return std::nullopt;
  if (sqlite3_bind_parameter_count(st->raw()) != static_cast<int>(params.size()))
    return std::nullopt;
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  if (st->bind_error()) return std::nullopt;

  std::vector<std::string> paths;
  std::size_t dropped = 0;
  for (;;) {
    auto more = st->step();
    if (!more) {
      ++dropped;
      logging::debug("im_diag", "attachment count: row dropped",
                     {{"error", logging::display(more.error().message)}});
      break;
    }
    if (!*more) break;
    auto name = st->row().opt_text(1);
    if (!name) {
      ++dropped;
      logging::debug("im_diag", "attachment count: row dropped",
                     {{"error", logging::display(name.error())}});
      continue;
    }
    if (*name) paths.push_back(parse::normalize_relative_path(**name));
  }
  if (dropped > 0) {
    logging::warn("im_diag", "attachment count: rows dropped due to mapping errors",
                  {{"dropped", dropped}});
  }
  if (paths.empty()) return 0;
  auto backup = db::BackupFolder::open(*backup_root);
  if (!backup) return std::nullopt;
  auto ids = backup->attachment_file_ids(paths);
  if (!ids) return std::nullopt;
  // Counted as a sync finds them: regular files, not links, inside the backup.
  platform::FilesInside backup_files{std::filesystem::path(*backup_root)};
  std::int64_t found = 0;
  for (const auto& p : paths) {
    auto it = ids->find(p);
    if (it == ids->end()) continue;
    if (backup_files.regular_file(db::backup_file_path(*backup_root, it->second))) ++found;
  }
  return found;
}

std::optional<ImessageCounts> count_imessage_rows(const db::ForeignDb& db,
                                                  std::int64_t server_last_id,
                                                  const std::optional<std::string>& backup_root) {
  auto opened = db::open_immutable(db);
  if (!opened) return std::nullopt;
  db::Database conn = std::move(opened).value();
  const Schema schema = probe(conn);
  if (schema == Schema::None) return std::nullopt;
  const bool modern = schema == Schema::Modern;
  const bool skip_deleted = modern && keeps_deleted_apart(conn);
  const std::string msg_sql =
      modern ? im_sql::count_messages_modern(skip_deleted) : im_sql::count_messages_legacy();
  const std::string media_sql =
      modern ? im_sql::count_media_modern(skip_deleted) : im_sql::count_media_legacy();

  std::int64_t anchor = 0;
  if (server_last_id >= 1) {
    auto a = parse::effective_forward_anchor_from_conn(conn, server_last_id);
    if (a) {
      anchor = *a;
    } else {
      logging::warn(
          "im_diag", "iMessage count: effective_forward_anchor failed; falling back to anchor=0",
          {{"error", logging::display(a.error().fmt())}, {"last_imsg_id", server_last_id}});
    }
  }

  ImessageCounts c;
  auto total = count(conn, msg_sql, {0, 0});
  if (!total) return std::nullopt;
  c.messages_total = *total;
  c.media_total = count_resolvable_attachments(conn, media_sql, {0, 0}, backup_root).value_or(0);
  if (anchor == 0) {
    c.messages_new = c.messages_total;
    c.media_new = c.media_total;
  } else {
    auto fresh = count(conn, msg_sql, {anchor, 0});
    if (!fresh) return std::nullopt;
    c.messages_new = *fresh;
    c.media_new =
        count_resolvable_attachments(conn, media_sql, {anchor, 0}, backup_root).value_or(0);
  }
  if (logging::enabled(logging::Level::Debug, kImCountsTarget)) log_breakdown(conn, schema, anchor);
  logging::info(
      "im_diag",
      "iMessage source-page COUNT — messages (text content) and media (attachment files) reported "
      "separately",
      {{"schema", modern ? "modern" : "legacy"},
       {"last_imsg_id", server_last_id},
       {"effective_anchor", anchor},
       {"messages_total", c.messages_total},
       {"attachments_total", c.media_total},
       {"messages_new", c.messages_new},
       {"attachments_new", c.media_new},
       {"total_count", c.messages_total},
       {"new_count", c.messages_new}});
  return c;
}

std::optional<std::pair<std::int64_t, std::int64_t>> count_imessage_new_by_chat(
    const db::ForeignDb& db, const ImessageCutoffs& cutoffs, const std::string& backup_path,
    const upload::GuidLedger* ledger) {
  auto opened = db::open_immutable(db);
  if (!opened) return std::nullopt;
  db::Database conn = std::move(opened).value();
  stage_uploaded_guids(conn, ledger);
  const Schema schema = probe(conn);
  if (schema == Schema::None) return std::nullopt;
  if (!stage_cutoffs(conn, cutoffs, true)) return std::nullopt;
  const bool modern = schema == Schema::Modern;
  const std::string& msg_sql =
      modern ? im_sql::new_messages_modern() : im_sql::new_messages_legacy();
  auto messages = count(conn, msg_sql, {0});
  if (!messages) return std::nullopt;
  auto media = count_resolvable_attachments(
      conn, modern ? im_sql::new_media_modern() : im_sql::new_media_legacy(), {0}, backup_path);
  if (!media) return std::nullopt;

  if (logging::enabled(logging::Level::Debug, kImCountsTarget)) {
    const std::string head =
        modern ? "SELECT COUNT(DISTINCT m.ROWID)" : "SELECT COUNT(DISTINCT m.ZROWID)";
    const std::string select =
        modern ? "SELECT c.chat_identifier, COALESCE(t.last_id, 0), COUNT(DISTINCT m.ROWID)"
               : "SELECT c.ZCHATIDENTIFIER, COALESCE(t.last_id, 0), COUNT(DISTINCT m.ZROWID)";
    auto st =
        conn.prepare(replace_first(msg_sql, head, select) + " GROUP BY 1 ORDER BY 3 DESC LIMIT 10");
    if (st && (st->bind(1, 0), !st->bind_error())) {
      for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        const db::Row r = st->row();
        auto chat = r.text(0);
        auto last = r.i64(1), n = r.i64(2);
        if (!chat || !last || !n) continue;
        const bool had = std::any_of(cutoffs.begin(), cutoffs.end(),
                                     [&](const auto& c) { return c.first == *chat; });
        logging::info("sync_before", "count_new_content: per-chat iMessage breakdown",
                      {{"chat_id", *chat},
                       {"last_id_used", *last},
                       {"contributed", *n},
                       {"had_server_cutoff", had}});
      }
    }
  }
  return std::make_pair(*messages, *media);
}

std::vector<std::int64_t> imessage_new_attachment_times(const db::ForeignDb& db,
                                                        const ImessageCutoffs& cutoffs) {
  std::vector<std::int64_t> times;
  auto opened = db::open_immutable(db);
  if (!opened) return times;
  db::Database conn = std::move(opened).value();
  const Schema schema = probe(conn);
  if (schema == Schema::None) return times;
  if (!stage_cutoffs(conn, cutoffs, false)) return times;
  const bool modern = schema == Schema::Modern;
  auto st =
      conn.prepare(modern ? im_sql::new_image_dates_modern() : im_sql::new_image_dates_legacy());
  if (!st) return times;
  st->bind(1, 0);
  if (st->bind_error()) return times;
  const auto unit =
      modern ? platform::AppleDateUnit::Nanoseconds : platform::AppleDateUnit::Seconds;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto date = st->row().opt_i64(0);
    if (!date) break;
    if (!*date) continue;
    if (auto s = platform::apple_to_unix_seconds(**date, unit)) times.push_back(*s);
  }
  return times;
}

}  // namespace qm::picker
