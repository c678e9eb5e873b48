#include "picker/imessage_chats.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "parse/attachments.h"
#include "parse/contact_resolver.h"
#include "parse/mac_store.h"
#include "parse/sms_parser.h"
#include "picker/imessage_sql.h"
#include "picker/listing_steps.h"
#include "picker/uploadable.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace qm::picker {

namespace {

constexpr const char* kImChatsTarget = "picker";
constexpr const char* kOp = "unknown";
constexpr std::int64_t kMacIdOffset = 1'000'000'000;

using Clock = std::chrono::steady_clock;

class StepTimer {
 public:
  explicit StepTimer(Clock::time_point start) : last_(start) {}
  void close(const char* step) {
    logging::info(kImChatsTarget, "[PERF] list_imessage_chats step",
                  {{"step", step}, {"ms", platform::ms_since(last_)}});
    last_ = Clock::now();
  }

 private:
  Clock::time_point last_;
};

struct ChatRow {
  std::int64_t rowid = 0;
  std::string identifier;
  std::string display_name;
  std::int32_t style = 0;
  std::vector<std::string> handles;
};

std::vector<std::string> split_handles(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    if (comma > start) out.push_back(text->substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

platform::Expected<ChatRow, std::string> map_chat(const db::Row& r) {
  ChatRow c;
  c.rowid = QM_TRY(r.i64(0));
  c.identifier = QM_TRY(r.text(1));
  c.display_name = QM_TRY(r.text(2));
  c.style = QM_TRY(r.opt_i32(3)).value_or(0);
  c.handles = split_handles(QM_TRY(r.opt_text(4)));
  return c;
}

parse::ContactResolver load_contacts(const std::string& backup_root) {
  if (backup_root == kMacMessagesRoot) return parse::ContactResolver::load_mac();
  auto backup = db::BackupFolder::open(backup_root);
  if (!backup) return parse::ContactResolver::empty();
  auto book = backup->database("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  if (!book || !*book) return parse::ContactResolver::empty();
  auto loaded = parse::ContactResolver::load(**book);
  return loaded ? std::move(loaded).value() : parse::ContactResolver::empty();
}

void raise(std::unordered_map<std::int64_t, std::int64_t>& table, std::int64_t chat,
           std::int64_t v) {
  auto [it, inserted] = table.try_emplace(chat, v);
  if (!inserted && v > it->second) it->second = v;
}

template <class T>
void keep(std::optional<T>& into, const std::optional<T>& other, bool smaller) {
  if (!other) return;
  if (!into || (smaller ? *other < *into : *other > *into)) into = other;
}

}  // namespace

std::string group_name_from_members(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 3) out += " +" + std::to_string(names.size() - 3) + " others";
  return out;
}

Result<parse::OpenedDb> open_messages_for_listing(const db::ForeignDb& db,
                                                  const std::string& backup_root) {
  if (backup_root == kMacMessagesRoot)
    return parse::open_mac_db(db, "list_imessage_chats: cannot open chat.db");
  auto conn = db::open_immutable(db);
  if (!conn) return conn.error().to_app_error(kOp, "list_imessage_chats: cannot open sms.db");
  return parse::OpenedDb{std::nullopt, std::move(conn).value()};
}

Result<std::vector<ChatSummary>> list_imessage_chats(
    const db::ForeignDb& db, const std::string& backup_root, const WindowBinds& window,
    const upload::GuidLedger* ledger, const platform::CancellationToken& token, bool names_only) {
  auto opened = QM_TRY(open_messages_for_listing(db, backup_root));
  return list_imessage_chats(opened.conn, backup_root, window, ledger, token, names_only);
}

Result<std::vector<ChatSummary>> list_imessage_chats(
    db::Database& conn, const std::string& backup_root, const WindowBinds& window,
    const upload::GuidLedger* ledger, const platform::CancellationToken& token, bool names_only) {
  const auto started = Clock::now();
  StepTimer steps(started);
  const bool mac = backup_root == kMacMessagesRoot;
  interrupt_on_cancel(conn, token);

  const auto schema =
      im_sql::probe_schema(conn, "parse", "list_imessage_chats: schema probe row dropped");
  const bool modern = schema == im_sql::Schema::Modern;
  if (schema == im_sql::Schema::None) {
    logging::warn(kImChatsTarget,
                  "list_imessage_chats: no known iMessage schema table; returning empty list");
    return std::vector<ChatSummary>{};
  }
  // A store too old to read is refused here as the run refuses it, not listed half-read.
  QM_TRY(parse::check_message_table(conn,
                                    modern ? parse::SchemaType::Modern : parse::SchemaType::Legacy,
                                    mac ? "chat.db" : "sms.db"));
  const auto unit =
      modern ? platform::AppleDateUnit::Nanoseconds : platform::AppleDateUnit::Seconds;
  const std::int64_t from = modern ? window.im_from_ns : window.im_from_s;
  const std::int64_t to = modern ? window.im_to_ns : window.im_to_s;

  stage_uploaded_guids(conn, ledger);
  steps.close("open + ledger");

  const parse::ContactResolver contacts = load_contacts(backup_root);
  steps.close("contacts");

  std::vector<ChatRow> chat_rows;
  {
    auto st = conn.prepare(modern ? im_sql::kChatsModern : im_sql::kChatsLegacy);
    if (!st) return st.error().to_app_error(kOp, "list_imessage_chats: chats prepare");
    chat_rows = db::LoggedRows<ChatRow>::logged(
        *st,
        db::RowDropLog::reader(
            "list_imessage_chats", "list_imessage_chats: chat row dropped (mapping error)",
            "list_imessage_chats: chat rows dropped due to row-level mapping errors"),
        map_chat);
  }
  steps.close("chats");

  std::optional<std::unordered_map<std::int64_t, ChatActivity>> activity;
  if (names_only && modern)
    activity = read_activity(conn, im_sql::kActivityModern, from, to, "list_imessage_chats");

  std::unordered_map<std::int64_t, MsgCounts> msg_counts;
  std::unordered_map<std::int64_t, std::int64_t> media_counts, media_latest, upload_max, missing,
      not_in_backup;
  if (!activity) {
    {
      auto st = QM_TRY(
          prepare_windowed(conn, modern ? im_sql::msg_counts_modern() : im_sql::msg_counts_legacy(),
                           from, to, "list_imessage_chats", "msg counts"));
      struct Row6 {
        std::int64_t chat;
        MsgCounts c;
        std::optional<std::int64_t> max_id;
      };
      auto rows = db::LoggedRows<Row6>::logged(
          st,
          db::RowDropLog::reader("list_imessage_chats",
                                 "list_imessage_chats: message count row dropped",
                                 "list_imessage_chats: message count rows dropped"),
          [](const db::Row& r) -> platform::Expected<Row6, std::string> {
            Row6 x;
            x.chat = QM_TRY(r.i64(0));
            x.c.count = QM_TRY(r.i64(1));
            x.c.min_d = QM_TRY(r.opt_i64(2));
            x.c.max_d = QM_TRY(r.opt_i64(3));
            x.c.win_min_d = QM_TRY(r.opt_i64(4));
            x.max_id = QM_TRY(r.opt_i64(5));
            return x;
          });
      for (auto& r : rows) {
        msg_counts[r.chat] = r.c;
        if (r.max_id) raise(upload_max, r.chat, *r.max_id);
      }
      steps.close("message counts");
    }
    {
      auto st = QM_TRY(
          prepare_windowed(conn, modern ? im_sql::att_counts_modern() : im_sql::att_counts_legacy(),
                           from, to, "list_imessage_chats", "att counts"));
      struct Row4 {
        std::int64_t chat, count;
        std::optional<std::int64_t> max_d, max_id;
      };
      auto rows = db::LoggedRows<Row4>::logged(
          st,
          db::RowDropLog::reader("list_imessage_chats",
                                 "list_imessage_chats: attachment count row dropped",
                                 "list_imessage_chats: attachment count rows dropped"),
          [](const db::Row& r) -> platform::Expected<Row4, std::string> {
            Row4 x;
            x.chat = QM_TRY(r.i64(0));
            x.count = QM_TRY(r.i64(1));
            x.max_d = QM_TRY(r.opt_i64(2));
            x.max_id = QM_TRY(r.opt_i64(3));
            return x;
          });
      for (auto& r : rows) {
        media_counts[r.chat] = r.count;
        if (r.max_d) media_latest[r.chat] = *r.max_d;
        if (r.max_id) raise(upload_max, r.chat, *r.max_id);
      }
      steps.close("attachment counts");
    }
    if (modern) {
      if (auto better = uploadable_max_rowids(conn, backup_root)) {
        upload_max = std::move(*better);
      } else {
        logging::warn("im_diag",
                      "list_imessage_chats: uploadable max-rowid query failed — using plain max");
      }
      steps.close("uploadable max rowids (new badge)");

      std::map<std::string, std::pair<std::int64_t, bool>> incomplete;
      if (!mac && ledger != nullptr) {
        if (auto m = ledger->incomplete_mac()) incomplete = std::move(m).value();
      }
      if (mac || !incomplete.empty()) {
        auto st = conn.prepare(im_sql::missing_media_modern());
        if (!st) {
          logging::warn(kImChatsTarget, "list_imessage_chats: missing-media query failed",
                        {{"error", logging::display(st.error().message)}});
        } else if (st->bind(1, from).bind(2, to); !st->bind_error()) {
          std::map<std::pair<std::int64_t, std::string>, std::int64_t> per_message;
          // A Mac attachment is there when a sync would find it.
          const auto home = mac ? platform::home_dir() : std::nullopt;
          std::optional<platform::FilesInside> mac_files;
          if (home) mac_files.emplace(parse::mac_attachments_dir(*home));
          for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            const db::Row r = st->row();
            auto chat = r.i64(0);
            auto guid = r.opt_text(1);
            auto filename = r.opt_text(3);
            if (!chat || !guid || !filename || !*guid) continue;
            if (mac) {
              if (!home || !parse::mac_attachment_file(*mac_files, *home, filename->value_or("")))
                ++missing[*chat];
            } else if (incomplete.contains(**guid)) {
              ++per_message[{*chat, **guid}];
            }
          }
          for (const auto& [key, n] : per_message) {
            const auto& [resolved_so_far, seen] = incomplete.at(key.second);
            if (resolved_so_far < n)
              (seen ? not_in_backup : missing)[key.first] += n - resolved_so_far;
          }
        }
      }
      steps.close("partial media");
    }
  }

  std::vector<ChatSummary> out;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& c : chat_rows) {
    const ChatActivity* act = nullptr;
    if (activity) {
      auto it = activity->find(c.rowid);
      if (it == activity->end() || it->second.count == 0) continue;
      act = &it->second;
    }
    ChatSummary s;
    s.chat_id = c.identifier;
    s.identifier = c.identifier;
    s.is_group = c.style == 43;
    std::vector<std::string> resolved;
    resolved.reserve(c.handles.size());
    for (const auto& h : c.handles) resolved.push_back(contacts.resolve(h));
    if (s.is_group) {
      s.display_name = !c.display_name.empty() ? c.display_name
                       : resolved.empty()      ? c.identifier
                                               : group_name_from_members(resolved);
      for (std::size_t i = 0; i < c.handles.size(); ++i) {
        s.members.push_back(
            {resolved[i] != c.handles[i] ? std::optional<std::string>(resolved[i]) : std::nullopt,
             c.handles[i]});
      }
    } else {
      s.display_name = resolved.empty() ? c.identifier : resolved.front();
    }
    if (act != nullptr) {
      s.last_activity = picker_date(act->latest, unit);
    } else {
      std::optional<std::int64_t> latest;
      if (auto it = msg_counts.find(c.rowid); it != msg_counts.end()) {
        s.message_count = it->second.count;
        s.first_activity = picker_date(it->second.min_d, unit);
        s.window_first_activity = picker_date(it->second.win_min_d, unit);
        latest = it->second.max_d;
      }
      if (auto it = media_latest.find(c.rowid); it != media_latest.end()) {
        if (!latest || it->second > *latest) latest = it->second;
      }
      s.last_activity = picker_date(latest, unit);
      if (auto it = media_counts.find(c.rowid); it != media_counts.end())
        s.media_count = it->second;
      auto max = upload_max.find(c.rowid);
      s.last_message_id = (max != upload_max.end() ? max->second : 0) + (mac ? kMacIdOffset : 0);
      if (auto it = missing.find(c.rowid); it != missing.end()) s.media_missing = it->second;
      if (auto it = not_in_backup.find(c.rowid); it != not_in_backup.end())
        s.media_not_in_backup = it->second;
    }

    // Several chat rows can share one identifier (an iMessage and an SMS thread with
    // the same person): they are one chat to the user.
    auto [pos, fresh] = position.try_emplace(s.chat_id, out.size());
    if (fresh) {
      out.push_back(std::move(s));
      continue;
    }
    ChatSummary& into = out[pos->second];
    into.message_count += s.message_count;
    into.media_count += s.media_count;
    into.media_missing += s.media_missing;
    into.media_not_in_backup += s.media_not_in_backup;
    keep(into.first_activity, s.first_activity, true);
    keep(into.window_first_activity, s.window_first_activity, true);
    keep(into.last_activity, s.last_activity, false);
    keep(into.last_message_id, s.last_message_id, false);
    for (auto& m : s.members) {
      const bool known =
          std::any_of(into.members.begin(), into.members.end(),
                      [&](const ChatMember& k) { return k.identifier == m.identifier; });
      if (!known) into.members.push_back(std::move(m));
    }
  }
  steps.close("build + merge");

  logging::info("im_diag", "list_imessage_chats: enumerated chats",
                {{"schema", modern ? "modern" : "legacy"},
                 {"names_only", activity.has_value()},
                 {"chat_count", out.size()},
                 {"total_ms", platform::ms_since(started)}});
  return out;
}

}  // namespace qm::picker
