#include "picker/wa_chats.h"

#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "picker/listing_steps.h"
#include "platform/text.h"
#include "whatsapp/models.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_statements.h"
#include "whatsapp/wa_transformer.h"

namespace qm::picker {

namespace {

constexpr const char* kWaChatsTarget = "picker";
constexpr const char* kWaChatsOp = "unknown";
constexpr const char* kExtractor = "list_whatsapp_chats";

using Clock = std::chrono::steady_clock;

// The window test of a stored date: a message without a date is inside; the upper
// bound keeps the whole of its last second.
constexpr const char* kInWindowBare =
    "(?1 = 0 OR ZMESSAGEDATE IS NULL OR ZMESSAGEDATE >= ?1) AND (?2 = 0 OR ZMESSAGEDATE IS NULL "
    "OR CAST(ZMESSAGEDATE AS INTEGER) <= ?2)";
constexpr const char* kInWindow =
    "(?1 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= ?1) AND (?2 = 0 OR m.ZMESSAGEDATE IS "
    "NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?2)";

bool blank(std::string_view s) {
  return platform::trim_white_space(s).empty();
}

std::string digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

db::RowDropLog drops(const char* row, const char* summary) {
  return db::RowDropLog::reader(kExtractor, row, summary, false, whatsapp::kWaDiag);
}

// Every row as stored: chats are named from them as the upload names them.
std::vector<whatsapp::WaPushNameDto> push_names(db::Database& conn) {
  std::vector<whatsapp::WaPushNameDto> out;
  auto st = conn.prepare(whatsapp::wa_statements::kPushNames);
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    if (!more) {
      logging::debug(kWaChatsTarget, "list_whatsapp_chats: push-name row dropped",
                     {{"error", logging::display(more.error().message)}});
      break;
    }
    if (!*more) break;
    auto jid = st->row().utf8(0);
    auto name = st->row().text_lossy(1);
    if (!jid || !name) {
      logging::debug(kWaChatsTarget, "list_whatsapp_chats: push-name row dropped",
                     {{"error", logging::display(!jid ? jid.error() : name.error())}});
      continue;
    }
    out.push_back({std::move(*jid), std::move(*name)});
  }
  return out;
}

}  // namespace

namespace wa_sql {

std::string eligible_kinds(const char* types, bool unindexed_type) {
  return std::string(unindexed_type ? "(+m.ZMESSAGETYPE IN (" : "(m.ZMESSAGETYPE IN (") + types +
         ") OR " + whatsapp::models::audio_rescue_predicate() + " OR " +
         whatsapp::models::image_rescue_predicate() + ") AND " +
         whatsapp::models::video_exclude_predicate();
}

std::string caption(bool with_title) {
  return with_title ? "CASE WHEN m.ZMESSAGETYPE = 7 THEN NULL ELSE mi.ZTITLE END" : "NULL";
}

std::string sessions() {
  return "SELECT s.Z_PK, s.ZSESSIONTYPE, s.ZCONTACTJID, s.ZPARTNERNAME FROM ZWACHATSESSION s "
         "WHERE s.ZSESSIONTYPE IN (0, 1) AND s.ZCONTACTJID IS NOT NULL AND s.ZCONTACTJID != '' "
         "ORDER BY s.Z_PK ASC";
}

std::string activity() {
  return std::string("SELECT ZCHATSESSION, CAST(ZMESSAGEDATE AS INTEGER), ") + kInWindowBare +
         " FROM ZWAMESSAGE WHERE ZCHATSESSION IS NOT NULL";
}

// Link previews are counted as the texts a sync sends them as. "Not only spaces" is
// tested with GLOB, which reads the text in place, rather than trim(), which copies it.
constexpr const char* kNotOnlySpaces = " GLOB '*[^ ]*'";
std::string msg_counts(bool with_title) {
  const std::string title = "(" + caption(with_title) + ")";
  return std::string("SELECT m.ZCHATSESSION, COUNT(*) FILTER (WHERE ") + kInWindow +
         " AND ((m.ZTEXT IS NOT NULL AND m.ZTEXT" + kNotOnlySpaces + ") OR (" + title +
         " IS NOT NULL AND " + title + kNotOnlySpaces +
         "))) AS cnt, MIN(CAST(m.ZMESSAGEDATE AS INTEGER)) AS min_d, "
         "MAX(CAST(m.ZMESSAGEDATE AS INTEGER)) AS max_d, MIN(CAST(m.ZMESSAGEDATE AS INTEGER)) "
         "FILTER (WHERE " +
         kInWindow +
         ") AS win_min_d FROM ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON s.Z_PK = "
         "m.ZCHATSESSION LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE " +
         eligible_kinds(whatsapp::wa_statements::kMessageTypes) +
         " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL) AND "
         "s.ZSESSIONTYPE IN (0, 1) GROUP BY m.ZCHATSESSION";
}

// A link preview's media item is never sent, so it is not counted.
std::string media_counts() {
  return std::string(
             "SELECT m.ZCHATSESSION, COUNT(DISTINCT mi.Z_PK) AS cnt FROM ZWAMESSAGE m INNER JOIN "
             "ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION INNER JOIN ZWAMEDIAITEM mi ON mi.Z_PK = "
             "m.ZMEDIAITEM WHERE ") +
         eligible_kinds(whatsapp::wa_statements::kMediaTypes) +
         " AND s.ZSESSIONTYPE IN (0, 1) AND " + kInWindow +
         " AND mi.ZMEDIALOCALPATH IS NOT NULL AND mi.ZMEDIALOCALPATH != '' GROUP BY "
         "m.ZCHATSESSION";
}

std::string group_members() {
  return "SELECT ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME FROM ZWAGROUPMEMBER WHERE "
         "ZCHATSESSION IS NOT NULL AND ZMEMBERJID IS NOT NULL AND COALESCE(ZISACTIVE, 1) != 0 "
         "\r\n                   ORDER BY Z_PK ASC";
}

}  // namespace wa_sql

Result<db::Database> open_chat_storage_for_listing(const db::ForeignDb& db) {
  auto opened = db::open_immutable(db);
  if (!opened)
    return opened.error().to_app_error(kWaChatsOp,
                                       "list_whatsapp_chats: cannot open ChatStorage.sqlite");
  return std::move(opened).value();
}

Result<std::vector<ChatSummary>> list_whatsapp_chats(const db::ForeignDb& db,
                                                     std::int64_t wa_from_s, std::int64_t wa_to_s,
                                                     const platform::CancellationToken& token,
                                                     bool names_only) {
  db::Database conn = QM_TRY(open_chat_storage_for_listing(db));
  return list_whatsapp_chats(conn, wa_from_s, wa_to_s, token, names_only);
}

Result<std::vector<ChatSummary>> list_whatsapp_chats(db::Database& conn, std::int64_t wa_from_s,
                                                     std::int64_t wa_to_s,
                                                     const platform::CancellationToken& token,
                                                     bool names_only) {
  const auto started = Clock::now();
  interrupt_on_cancel(conn, token);
  // Older stores have no captions (ZTITLE) or no privacy-id column: read as absent.
  const auto schema = whatsapp::wa_parser::probe_schema(conn);

  std::vector<whatsapp::WaSessionDto> sessions;
  {
    auto st = conn.prepare(wa_sql::sessions());
    if (!st) return st.error().to_app_error(kWaChatsOp, "list_whatsapp_chats: sessions prepare");
    sessions = db::LoggedRows<whatsapp::WaSessionDto>::logged(
        *st,
        drops("list_whatsapp_chats: session row dropped (mapping error)",
              "list_whatsapp_chats: session rows dropped due to row-level mapping errors"),
        [](const db::Row& r) -> platform::Expected<whatsapp::WaSessionDto, std::string> {
          whatsapp::WaSessionDto s;
          s.z_pk = QM_TRY(r.i64(0));
          s.session_type = QM_TRY(r.opt_i32(1)).value_or(0);
          s.contact_jid = QM_TRY(r.opt_utf8(2)).value_or("");
          s.partner_name = QM_TRY(r.opt_text_lossy(3));
          return s;
        });
  }

  std::optional<std::unordered_map<std::int64_t, ChatActivity>> activity;
  if (names_only)
    activity = read_activity(conn, wa_sql::activity(), wa_from_s, wa_to_s, "list_whatsapp_chats");

  std::unordered_map<std::int64_t, MsgCounts> msg_counts;
  std::unordered_map<std::int64_t, std::int64_t> media_counts;
  if (!activity) {
    {
      auto st = QM_TRY(prepare_windowed(conn, wa_sql::msg_counts(schema.has_media_title), wa_from_s,
                                        wa_to_s, kExtractor, "msg counts"));
      struct Row5 {
        std::int64_t chat;
        MsgCounts c;
      };
      auto rows = db::LoggedRows<Row5>::logged(
          st,
          drops("list_whatsapp_chats: message count row dropped",
                "list_whatsapp_chats: message count rows dropped"),
          [](const db::Row& r) -> platform::Expected<Row5, std::string> {
            Row5 x;
            x.chat = QM_TRY(r.i64(0));
            x.c.count = QM_TRY(r.i64(1));
            x.c.min_d = QM_TRY(r.opt_i64(2));
            x.c.max_d = QM_TRY(r.opt_i64(3));
            x.c.win_min_d = QM_TRY(r.opt_i64(4));
            return x;
          });
      for (auto& r : rows) msg_counts[r.chat] = r.c;
    }
    {
      auto st = QM_TRY(prepare_windowed(conn, wa_sql::media_counts(), wa_from_s, wa_to_s,
                                        kExtractor, "media counts"));
      struct Row2 {
        std::int64_t chat, count;
      };
      auto rows = db::LoggedRows<Row2>::logged(
          st,
          drops("list_whatsapp_chats: media count row dropped",
                "list_whatsapp_chats: media count rows dropped"),
          [](const db::Row& r) -> platform::Expected<Row2, std::string> {
            return Row2{QM_TRY(r.i64(0)), QM_TRY(r.i64(1))};
          });
      for (auto& r : rows) media_counts[r.chat] = r.count;
    }
  }

  const auto lids = whatsapp::wa_parser::read_lid_map(conn, schema);
  std::unordered_map<std::string, std::string> partners;
  for (const auto& s : sessions) {
    if (s.session_type == 0 && s.partner_name && !blank(*s.partner_name))
      partners.insert_or_assign(s.contact_jid, *s.partner_name);
  }
  const auto push_rows = push_names(conn);
  // A member's push name: a later row of the same JID replaces an earlier one, blank
  // ones name nobody.
  std::unordered_map<std::string, std::string> push;
  for (const auto& p : push_rows)
    if (!blank(p.push_name)) push.insert_or_assign(p.jid, p.push_name);
  const whatsapp::wa_transformer::Names names(sessions, push_rows, lids);

  std::unordered_map<std::int64_t, std::vector<ChatMember>> members;
  {
    auto st = conn.prepare(wa_sql::group_members());
    if (!st) return st.error().to_app_error(kWaChatsOp, "list_whatsapp_chats: members prepare");
    struct MemberRow {
      std::int64_t session;
      std::string jid;
      std::optional<std::string> contact, first;
    };
    auto rows = db::LoggedRows<MemberRow>::logged(
        *st,
        drops("list_whatsapp_chats: group member row dropped",
              "list_whatsapp_chats: group member rows dropped"),
        [](const db::Row& r) -> platform::Expected<MemberRow, std::string> {
          MemberRow m;
          m.session = QM_TRY(r.i64(0));
          m.jid = QM_TRY(r.utf8(1));
          m.contact = QM_TRY(r.opt_text_lossy(2));
          m.first = QM_TRY(r.opt_text_lossy(3));
          return m;
        });
    std::int64_t skipped = 0;
    for (auto& m : rows) {
      const auto lid = lids.find(m.jid);
      const std::string* phone = lid != lids.end() ? &lid->second : nullptr;
      const auto p = partners.find(m.jid);
      const std::string* partner = p != partners.end() ? &p->second : nullptr;
      bool phone_like = false;
      if (phone != nullptr && partner != nullptr) {
        const std::string d = digits(*partner);
        phone_like = !d.empty() && d == digits(*phone);
      }
      using whatsapp::wa_transformer::is_plausible_display_name;
      std::optional<std::string> name;
      if (m.contact && is_plausible_display_name(*m.contact)) {
        name = m.contact;
      } else if (m.first && is_plausible_display_name(*m.first)) {
        name = m.first;
      } else if (partner != nullptr && !phone_like && is_plausible_display_name(*partner)) {
        name = *partner;
      } else if (auto it = push.find(m.jid); it != push.end()) {
        name = it->second;
      } else if (auto it2 = phone != nullptr ? push.find(*phone) : push.end(); it2 != push.end()) {
        name = it2->second;
      } else if (partner != nullptr) {
        name = *partner;
      }
      std::string identifier = phone != nullptr ? *phone : m.jid;
      if (!whatsapp::wa_transformer::is_plausible_member_jid(identifier)) {
        ++skipped;
        logging::debug(kWaChatsTarget,
                       "list_whatsapp_chats: group member skipped — ZMEMBERJID is not a JID",
                       {{"session", m.session}, {"identifier", identifier}});
        continue;
      }
      members[m.session].push_back({std::move(name), std::move(identifier)});
    }
    if (skipped > 0) {
      logging::info(kWaChatsTarget,
                    "list_whatsapp_chats: group member rows skipped — ZMEMBERJID not a participant "
                    "JID",
                    {{"skipped_non_jid", skipped}});
    }
  }

  constexpr auto kSeconds = platform::AppleDateUnit::Seconds;
  std::vector<ChatSummary> out;
  for (const auto& s : sessions) {
    const ChatActivity* act = nullptr;
    if (activity) {
      auto it = activity->find(s.z_pk);
      if (it == activity->end() || it->second.count == 0) continue;
      act = &it->second;
    }
    ChatSummary c;
    c.chat_id = s.contact_jid;
    c.identifier = s.contact_jid;
    // As the upload names it; a privacy id is never shown as its digits.
    c.display_name = names.chat(s);
    c.is_group = s.session_type == 1;
    if (act != nullptr) {
      c.last_activity = picker_date(act->latest, kSeconds);
    } else {
      if (auto it = msg_counts.find(s.z_pk); it != msg_counts.end()) {
        c.message_count = it->second.count;
        c.first_activity = picker_date(it->second.min_d, kSeconds);
        c.last_activity = picker_date(it->second.max_d, kSeconds);
        c.window_first_activity = picker_date(it->second.win_min_d, kSeconds);
      }
      if (auto it = media_counts.find(s.z_pk); it != media_counts.end()) c.media_count = it->second;
    }
    if (c.is_group) {
      if (auto it = members.find(s.z_pk); it != members.end()) c.members = std::move(it->second);
    }
    out.push_back(std::move(c));
  }

  logging::info(
      kWaChatsTarget, "list_whatsapp_chats: enumerated chats",
      {{"names_only", names_only},
       {"chat_count", out.size()},
       {"total_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()}});
  return out;
}

Result<std::vector<ChatSummary>> whatsapp_listing_side(const std::string& backup_path,
                                                       const WindowBinds& window,
                                                       const platform::CancellationToken& token,
                                                       bool names_only,
                                                       std::atomic<bool>& partial) {
  auto db = db::backup_db_path(backup_path, whatsapp::kWaDomain, whatsapp::kChatStorageName);
  if (!db) {
    logging::debug(kWaChatsTarget,
                   "list_backup_chats: ChatStorage.sqlite not in backup — WhatsApp empty");
    return std::vector<ChatSummary>{};
  }
  // A store that is there but cannot be read at all (refused, damaged) is said so.
  db::Database conn = QM_TRY(open_chat_storage_for_listing(*db));
  auto listed = list_whatsapp_chats(conn, window.wa_from_s, window.wa_to_s, token, names_only);
  if (!listed) {
    partial = true;
    logging::warn(kWaChatsTarget, "list_backup_chats: WhatsApp enumeration failed; returning empty",
                  {{"error", logging::display(listed.error().fmt())}});
    return std::vector<ChatSummary>{};
  }
  return std::move(listed).value();
}

}  // namespace qm::picker
