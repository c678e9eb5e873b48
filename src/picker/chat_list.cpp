#include "picker/chat_list.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "auth/auth_coordinator.h"
#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "logging/log.h"
#include "parse/mac_store.h"
#include "parse/sms_parser.h"
#include "picker/blocking.h"
#include "picker/imessage_chats.h"
#include "picker/uploadable.h"
#include "picker/wa_chats.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "upload/failed_store.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::picker {

using platform::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "picker";
using Clock = std::chrono::steady_clock;

std::optional<platform::UtcTime> parse_bound(const std::optional<std::string>& text,
                                             const char* field) {
  if (!text) return std::nullopt;
  // A bound beyond the years an instant holds is the last (or first) instant.
  auto t = platform::parse_rfc3339_clamped(*text);
  if (!t) {
    logging::warn(
        kTarget, "list_backup_chats: unparseable date-range bound — ignoring",
        {{"error", logging::display(t.error().message)}, {"value", *text}, {"field", field}});
    return std::nullopt;
  }
  return *t;
}

// Empty when there is no Messages database; an error when it is there but cannot be
// opened (refused by the check, damaged, unreadable): the person is told what is wrong
// with which file rather than shown no chats. A store too old to read lists no chats and
// leaves its refusal in `too_old`, so the chooser says why at once.
Result<std::vector<ChatSummary>> imessage_side(const std::string& backup_path,
                                               const WindowBinds& window,
                                               const upload::GuidLedger* ledger,
                                               const platform::CancellationToken& token,
                                               bool names_only, std::atomic<bool>& partial,
                                               std::optional<std::string>& too_old) {
  std::optional<db::ForeignDb> db;
  if (backup_path == kMacMessagesRoot) {
    if (auto home = platform::home_dir()) {
      db::ForeignDb chat = parse::mac_chat_db(*home);
      std::error_code ec;
      if (fs::symlink_status(chat.file, ec).type() != fs::file_type::not_found) db = chat;
    }
  } else {
    db = db::backup_db_path(backup_path, "HomeDomain", "Library/SMS/sms.db");
  }
  if (!db) {
    logging::debug(kTarget, "list_backup_chats: sms.db not in backup — iMessage empty");
    return std::vector<ChatSummary>{};
  }
  auto opened = QM_TRY(open_messages_for_listing(*db, backup_path));
  too_old =
      parse::too_old_store(opened.conn, backup_path == kMacMessagesRoot ? "chat.db" : "sms.db");
  if (too_old) {
    logging::warn(kTarget, "list_backup_chats: Messages store too old to read \u2014 no chats");
    return std::vector<ChatSummary>{};
  }
  auto listed = list_imessage_chats(opened.conn, backup_path, window, ledger, token, names_only);
  if (!listed) {
    partial = true;
    logging::warn(kTarget, "list_backup_chats: iMessage enumeration failed; returning empty",
                  {{"error", logging::display(listed.error().fmt())}});
    return std::vector<ChatSummary>{};
  }
  return std::move(listed).value();
}

struct BodyInput {
  std::string backup_path;
  WindowBinds window;
  const upload::GuidLedger* ledger = nullptr;
  platform::CancellationToken token;
  bool names_only = false;
  std::optional<std::string> key;
  std::optional<std::string> cache_db;
  std::optional<std::string> user_id;
};

// A manifest that is there but cannot be read (refused by the check, damaged) is said
// so, naming it: without it the backup would list as one without chats.
Result<void> check_manifest(const std::string& backup_path) {
  if (backup_path == kMacMessagesRoot) return {};
  std::error_code ec;
  const fs::path manifest = db::BackupFolder::manifest_path(backup_path);
  if (fs::symlink_status(manifest, ec).type() == fs::file_type::not_found) return {};
  QM_TRY(db::BackupFolder::open(backup_path));
  return {};
}

Result<Json> listing_body(state::ChatListCache& cache, const BodyInput& in) {
  QM_TRY(check_manifest(in.backup_path));
  std::atomic<bool> partial{false};
  BackupChats chats;
  {
    bool wa_panicked = false;
    Result<std::vector<ChatSummary>> wa_listed = std::vector<ChatSummary>{};
    std::thread wa([&] {
      try {
        wa_listed =
            whatsapp_listing_side(in.backup_path, in.window, in.token, in.names_only, partial);
      } catch (...) {
        wa_panicked = true;
      }
    });
    Result<std::vector<ChatSummary>> im_listed = std::vector<ChatSummary>{};
    std::optional<std::string> im_too_old;
    try {
      im_listed = imessage_side(in.backup_path, in.window, in.ledger, in.token, in.names_only,
                                partial, im_too_old);
    } catch (...) {
      wa.join();
      throw;
    }
    wa.join();
    if (wa_panicked) {
      partial = true;
      logging::warn(kTarget,
                    "list_backup_chats: WhatsApp listing thread panicked; returning empty");
      wa_listed = std::vector<ChatSummary>{};
    }
    if (!im_listed) return std::move(im_listed).error();
    if (!wa_listed) return std::move(wa_listed).error();
    chats.imessage = std::move(im_listed).value();
    chats.whatsapp = std::move(wa_listed).value();
    if (im_too_old) chats.too_old["imessage"] = std::move(*im_too_old);
  }
  const std::string summary = "list_backup_chats: enumerated " +
                              std::to_string(chats.imessage.size()) + " iMessage + " +
                              std::to_string(chats.whatsapp.size()) + " WhatsApp chats";
  logging::info(
      "sync_before", summary,
      {{"imessage_chats", chats.imessage.size()}, {"whatsapp_chats", chats.whatsapp.size()}});
  if (in.token.is_cancelled()) return AppError::cancelled("list_backup_chats: superseded");
  Json answer = to_json(chats);
  if (in.key && !partial) chat_list_cache_put(cache, *in.key, answer);
  apply_pending_retry(answer, in.cache_db, in.user_id);
  return answer;
}

void set_pending(Json& list, const std::map<std::string, std::int64_t>& counts) {
  for (auto& chat : list) {
    auto it = counts.find(chat["chatId"].get<std::string>());
    chat["mediaPendingRetry"] = it != counts.end() ? it->second : 0;
  }
}

}  // namespace

std::optional<std::string> chat_list_key(const std::string& backup_path,
                                         const std::optional<std::string>& from_date,
                                         const std::optional<std::string>& to_date, bool names_only,
                                         const std::optional<std::string>& user_id) {
  if (backup_path == kMacMessagesRoot) return std::nullopt;
  const fs::path manifest = db::BackupFolder::manifest_path(backup_path);
  std::error_code ec;
  const auto size = fs::file_size(manifest, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(manifest, ec);
  if (ec) return std::nullopt;
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json key = Json::array({backup_path, opt(from_date), opt(to_date), names_only, opt(user_id),
                          static_cast<std::uint64_t>(size),
                          static_cast<std::int64_t>(mtime.time_since_epoch().count())});
  return key.dump();
}

std::optional<Json> chat_list_cache_get(state::ChatListCache& cache, const std::string& key) {
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void chat_list_cache_put(state::ChatListCache& cache, const std::string& key, Json chats) {
  std::lock_guard lock(cache.mu);
  if (cache.entries.size() >= kChatListCacheLimit && !cache.entries.contains(key))
    cache.entries.clear();
  cache.entries.insert_or_assign(key, std::move(chats));
}

void apply_pending_retry(Json& chats, const std::optional<std::string>& cache_db,
                         const std::optional<std::string>& user_id) {
  if (!cache_db) return;
  // Both retry stores belong to the user who made the rows; signed out, nothing waits.
  if (!user_id) {
    set_pending(chats["imessage"], {});
    set_pending(chats["whatsapp"], {});
    return;
  }
  if (auto store = upload::FailedAttachmentStore::open(*cache_db)) {
    if (auto counts = store->scoped(*user_id).pending_by_chat())
      set_pending(chats["imessage"], *counts);
  }
  if (auto store = whatsapp::WaFailedMediaStore::open(*cache_db)) {
    if (auto counts = store->scoped(*user_id).pending_by_chat())
      set_pending(chats["whatsapp"], *counts);
  }
}

Result<Json> list_backup_chats_inner(state::AppState& st, const std::string& backup_path,
                                     const std::optional<std::string>& from_date,
                                     const std::optional<std::string>& to_date, bool names_only) {
  const auto started = Clock::now();
  const auto from = parse_bound(from_date, "fromDate");
  const auto to = parse_bound(to_date, "toDate");
  BodyInput in;
  in.backup_path = backup_path;
  in.window = window_binds(from, to);
  in.names_only = names_only;

  std::optional<std::string> user_id;
  if (!names_only) {
    st.wait_for_bootstrap();
    user_id = auth::signed_in_user_id(*st.session);
  }
  std::optional<upload::GuidLedger> ledger;
  if (user_id) {
    if (auto path = db::cache_db_path()) {
      if (auto l = upload::GuidLedger::open(*path, *user_id)) ledger = std::move(l).value();
    }
  }
  in.ledger = ledger ? &*ledger : nullptr;
  if (auto path = db::cache_db_path()) in.cache_db = *path;
  // The retry counts are the signed-in user's also in the names-only pass, which reads
  // the session for this alone and does not wait for its restore.
  in.user_id = names_only ? auth::signed_in_user_id(*st.session) : user_id;
  in.key = chat_list_key(backup_path, from_date, to_date, names_only, user_id);

  if (!names_only) {
    std::lock_guard lock(st.chat_list_cancel->mu);
    if (st.chat_list_cancel->token) st.chat_list_cancel->token->cancel();
    st.chat_list_cancel->token = in.token;
  }

  if (in.key) {
    if (auto hit = chat_list_cache_get(*st.chat_list_cache, *in.key)) {
      bool panicked = false;
      auto answer = run_blocking(
          "list_backup_chats",
          [&]() -> Result<Json> {
            apply_pending_retry(*hit, in.cache_db, in.user_id);
            return std::move(*hit);
          },
          &panicked);
      if (!panicked) {
        logging::info(kTarget, "[PERF] list_backup_chats total",
                      {{"ms", platform::ms_since(started)},
                       {"names_only", names_only},
                       {"cache_hit", true},
                       {"imessage_chats", (*answer)["imessage"].size()},
                       {"whatsapp_chats", (*answer)["whatsapp"].size()}});
      }
      return answer;
    }
  }

  bool panicked = false;
  auto answer = run_blocking(
      "list_backup_chats", [&] { return listing_body(*st.chat_list_cache, in); }, &panicked);
  if (!panicked) {
    logging::info(kTarget, "[PERF] list_backup_chats total",
                  {{"ms", platform::ms_since(started)},
                   {"names_only", names_only},
                   {"cache_hit", false},
                   {"ok", answer.has_value()}});
  }
  return answer;
}

void cancel_chat_list(state::AppState& st) {
  std::lock_guard lock(st.chat_list_cancel->mu);
  if (st.chat_list_cancel->token) st.chat_list_cancel->token->cancel();
}

}  // namespace qm::picker
