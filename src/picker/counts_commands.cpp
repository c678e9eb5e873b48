#include "picker/counts_commands.h"

#include <chrono>
#include <exception>
#include <thread>
#include <unordered_set>

#include "auth/auth_coordinator.h"
#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "gallery/gallery_albums.h"
#include "gallery/gallery_synced_store.h"
#include "gallery/gallery_upload_service.h"
#include "logging/log.h"
#include "parse/sms_parser.h"
#include "picker/blocking.h"
#include "picker/imessage_counts.h"
#include "picker/photo_matches.h"
#include "picker/wa_counts.h"
#include "platform/clock.h"
#include "platform/single_flight.h"
#include "platform/time.h"
#include "upload/im_checkpoint_store.h"
#include "upload/token_source.h"
#include "whatsapp/models.h"

namespace qm::picker {

using platform::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCountsTarget = "picker";
constexpr const char* kSmsDomain = "HomeDomain";
constexpr const char* kSmsPath = "Library/SMS/sms.db";
constexpr std::int64_t kPhotoMatchSeconds = 20;

using Clock = std::chrono::steady_clock;

// The ledger of the account the count is for; none when that is nobody, or when the
// session now holds another account.
std::optional<upload::GuidLedger> open_ledger(state::AppState& st,
                                              const std::optional<std::string>& user_id) {
  const auto now = auth::signed_in_user_id(*st.session);
  if (!now || (user_id && *user_id != *now)) return std::nullopt;
  auto path = db::cache_db_path();
  if (!path) return std::nullopt;
  auto ledger = upload::GuidLedger::open(*path, *now);
  if (!ledger) return std::nullopt;
  return std::move(ledger).value();
}

void fetch_profile(state::AppState& st, const char* message) {
  auto profile = st.profile->get_full_profile();
  if (!profile)
    logging::warn(kCountsTarget, message, {{"error", logging::display(profile.error().fmt())}});
}

Json source_counts(std::int64_t total, std::int64_t fresh, std::int64_t total_media,
                   std::int64_t new_media) {
  Json j;
  j["total"] = total;
  j["new"] = fresh;
  j["totalMedia"] = total_media;
  j["newMedia"] = new_media;
  return j;
}

std::string summary(const Json& source) {
  if (source.is_null()) return "not in backup";
  return std::to_string(source["total"].get<std::int64_t>()) + " total / " +
         std::to_string(source["new"].get<std::int64_t>()) + " new";
}

using NewByChat = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Both counting commands need the same per-chat count of new iMessage rows, and the
// chooser asks for both at once: the one that comes second shares the scan already
// running instead of reading every message again beside it.
NewByChat imessage_new_by_chat(const db::ForeignDb& sms, const ImessageCutoffs& cutoffs,
                               const std::string& backup_path, const upload::GuidLedger* ledger) {
  static platform::SingleFlight<std::string, NewByChat> flights;
  Json cuts = Json::array();
  for (const auto& [chat, last] : cutoffs) cuts.push_back(Json::array({chat, last}));
  // Whose uploads are left out is part of the question.
  const Json owner =
      ledger != nullptr ? Json::array({ledger->db_path(), ledger->user_id()}) : Json(nullptr);
  const std::string key =
      Json::array({sms.file.string(), backup_path, owner, std::move(cuts)}).dump();
  return flights.run(key,
                     [&] { return count_imessage_new_by_chat(sms, cutoffs, backup_path, ledger); });
}

using WaScan = std::optional<WaStoreCounts>;

// Both commands' WhatsApp numbers come from one read of the store (every message
// counted once against the service's cursors), shared like the iMessage count above.
WaScan whatsapp_counts(const db::ForeignDb& chat_storage, const std::string& backup_path,
                       const WhatsappCutoffs& cutoffs) {
  static platform::SingleFlight<std::string, WaScan> flights;
  Json cuts = Json::array();
  for (const auto& [jid, cut] : cutoffs) cuts.push_back(Json::array({jid, cut}));
  const std::string key =
      Json::array({chat_storage.file.string(), backup_path, std::move(cuts)}).dump();
  return flights.run(key, [&] { return count_whatsapp(chat_storage, backup_path, 0, cutoffs); });
}

// The WhatsApp store is read on a thread of its own while the caller reads the
// Messages database: the two databases share nothing. Empty when the backup has no
// WhatsApp store; None inside when it cannot be counted.
class WhatsappSide {
 public:
  WhatsappSide(const std::string& backup_path, const WhatsappCutoffs& cutoffs) {
    auto chat_storage =
        db::backup_db_path(backup_path, whatsapp::kWaDomain, whatsapp::kChatStorageName);
    if (!chat_storage) return;
    found_ = true;
    worker_ = std::thread([this, db = *chat_storage, &backup_path, &cutoffs] {
      try {
        scan_ = whatsapp_counts(db, backup_path, cutoffs);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  ~WhatsappSide() {
    if (worker_.joinable()) worker_.join();
  }
  WhatsappSide(const WhatsappSide&) = delete;
  WhatsappSide& operator=(const WhatsappSide&) = delete;

  // Waits for the count; what escaped it escapes here, as the caller's own panic.
  std::optional<WaScan> get() {
    if (worker_.joinable()) worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (!found_) return std::nullopt;
    return std::move(scan_);
  }

 private:
  bool found_ = false;
  WaScan scan_;
  std::exception_ptr failure_;
  std::thread worker_;
};

Json backup_counts_blocking(const std::string& backup_path, const ChatCutoffs& cutoffs,
                            const upload::GuidLedger* ledger) {
  WhatsappSide wa_side(backup_path, cutoffs.whatsapp);
  Json imessage = nullptr;
  auto sms = db::backup_db_path(backup_path, kSmsDomain, kSmsPath);
  // A store too old to read has nothing to count: the answer says why instead.
  Json too_old = Json::object();
  if (sms) {
    if (auto why = parse::too_old_store(*sms, "sms.db")) {
      too_old["imessage"] = std::move(*why);
      sms.reset();
    }
  }
  std::optional<ImessageCounts> im;
  NewByChat by_chat;
  if (sms) {
    // The shared per-chat count first, so that it starts together with the other
    // command's and is read once.
    by_chat = imessage_new_by_chat(*sms, cutoffs.imessage, backup_path, ledger);
    im = count_imessage_rows(*sms, 0, backup_path);
  }
  if (im) {
    std::int64_t fresh = im->messages_new, fresh_media = im->media_new;
    if (by_chat) {
      fresh = by_chat->first;
      fresh_media = by_chat->second;
    } else {
      logging::warn(kCountsTarget,
                    "count_backup_messages: iMessage per-chat count failed — showing all as new");
    }
    imessage = source_counts(im->messages_total, fresh, im->media_total, fresh_media);
  } else {
    logging::debug(kCountsTarget, "count_backup_messages: sms.db not in backup");
  }

  Json whatsapp = nullptr;
  // One read gives the totals and the per-chat new counts together: both or neither.
  if (auto wa = wa_side.get(); wa && *wa) {
    const WaStoreCounts& c = **wa;
    log_whatsapp_rows(c);
    whatsapp = source_counts(c.rows.messages_total, c.by_chat.messages, c.rows.media_total,
                             c.by_chat.media);
  } else {
    logging::debug(kCountsTarget, "count_backup_messages: ChatStorage.sqlite not in backup");
  }

  const std::string im_text = summary(imessage), wa_text = summary(whatsapp);
  logging::info(
      "sync_before",
      "Source-page snapshot (page load) — iMessage: " + im_text + " · WhatsApp: " + wa_text,
      {{"phase", "page_load"}, {"imessage", im_text}, {"whatsapp", wa_text}});
  Json out;
  out["imessage"] = std::move(imessage);
  out["whatsapp"] = std::move(whatsapp);
  out["tooOld"] = std::move(too_old);
  return out;
}

// Unix seconds of a photo's capture time ("2023-05-01T10:20:30.123", UTC).
std::optional<std::int64_t> photo_time(const std::string& taken_at) {
  if (auto naive = platform::parse_naive_datetime(taken_at)) {
    return std::chrono::floor<std::chrono::seconds>(naive->time_since_epoch()).count();
  }
  return std::nullopt;
}

std::int64_t new_photos(const std::string& backup_path, std::unordered_set<std::string> synced,
                        const std::optional<std::string>& user_id,
                        const std::vector<std::int64_t>& message_times) {
  if (user_id) {
    if (auto path = db::cache_db_path()) {
      if (auto store = gallery::GallerySyncedStore::open(*path, *user_id)) {
        if (auto local = store->synced_asset_id_set()) synced.insert(local->begin(), local->end());
      }
    }
  }
  auto listed = gallery::gallery_albums::list_assets_for_album(backup_path, "__all__", synced);
  if (!listed) return 0;
  std::int64_t candidates = 0;
  std::vector<std::int64_t> photo_times;
  for (const auto& a : *listed) {
    if (!a.resolved || a.already_synced) continue;
    ++candidates;
    if (auto t = a.taken_at ? photo_time(*a.taken_at) : std::nullopt) photo_times.push_back(*t);
  }
  std::int64_t duplicates = 0;
  if (!message_times.empty()) {
    duplicates = static_cast<std::int64_t>(
        count_photo_matches(message_times, photo_times, kPhotoMatchSeconds));
  }
  if (duplicates > 0) {
    logging::info("sync_before",
                  "count_new_content: gallery photos excluded — already counted as message media",
                  {{"duplicates", duplicates}});
  }
  return candidates - duplicates;
}

Result<Json> new_content_blocking(const std::string& backup_path, const ChatCutoffs& cutoffs,
                                  const upload::GuidLedger* ledger,
                                  const std::optional<std::string>& user_id,
                                  std::unordered_set<std::string> server_assets) {
  WhatsappSide wa_side(backup_path, cutoffs.whatsapp);
  std::int64_t im_messages = 0, im_media = 0, wa_messages = 0, wa_media = 0;
  std::vector<std::int64_t> message_times;
  auto sms = db::backup_db_path(backup_path, kSmsDomain, kSmsPath);
  // A store too old to read holds nothing a sync can send.
  if (sms && parse::too_old_store(*sms, "sms.db")) sms.reset();
  if (sms) {
    auto counted = imessage_new_by_chat(*sms, cutoffs.imessage, backup_path, ledger);
    message_times = imessage_new_attachment_times(*sms, cutoffs.imessage);
    if (!counted) {
      return AppError::database("unknown", "count_new_content: iMessage per-chat count failed");
    }
    im_messages = counted->first;
    im_media = counted->second;
  }
  if (auto wa = wa_side.get()) {
    if (!*wa) {
      return AppError::database("unknown", "count_new_content: WhatsApp per-chat count failed");
    }
    const WaNewCounts& counted = (*wa)->by_chat;
    wa_messages = counted.messages;
    wa_media = counted.media;
    message_times.insert(message_times.end(), counted.media_times.begin(),
                         counted.media_times.end());
  }
  const std::int64_t photos =
      new_photos(backup_path, std::move(server_assets), user_id, message_times);
  logging::info("sync_before", "New Content Found — per-chat-cutoff counts",
                {{"phase", "new_content_screen"},
                 {"imessage_messages", im_messages},
                 {"imessage_media", im_media},
                 {"whatsapp_messages", wa_messages},
                 {"whatsapp_media", wa_media},
                 {"photos", photos}});
  Json out;
  out["imessageMessages"] = im_messages;
  out["imessageMedia"] = im_media;
  out["whatsappMessages"] = wa_messages;
  out["whatsappMedia"] = wa_media;
  out["photos"] = photos;
  return out;
}

}  // namespace

std::string count_flight_key(const std::optional<std::string>& user_id,
                             const std::string& backup_path) {
  return Json::array({user_id ? Json(*user_id) : Json(nullptr), backup_path}).dump();
}

Result<Json> count_backup_messages_inner(state::AppState& st, const std::string& backup_path,
                                         const std::optional<std::string>& user_id,
                                         const LedgerClear& clear) {
  const auto started = Clock::now();
  fetch_profile(st, "profile fetch failed during count_backup_messages");
  auto ledger = open_ledger(st, user_id);
  const ChatCutoffs cutoffs = fetch_chat_cutoffs(st, ledger ? &*ledger : nullptr, clear);
  bool panicked = false;
  auto counts = run_blocking_in_background(
      "count_backup_messages",
      [&]() -> Result<Json> {
        return backup_counts_blocking(backup_path, cutoffs, ledger ? &*ledger : nullptr);
      },
      &panicked);
  if (!panicked) {
    logging::info(kCountsTarget, "[PERF] count_backup_messages total",
                  {{"ms", platform::ms_since(started)}, {"ok", counts.has_value()}});
  }
  return counts;
}

Result<Json> count_backup_messages(state::AppState& st, const std::string& backup_path,
                                   const LedgerClear& clear) {
  logging::debug(kCountsTarget, "count_backup_messages: request");
  const auto user_id = auth::signed_in_user_id(*st.session);
  return st.backup_counts_flights->run(count_flight_key(user_id, backup_path), [&] {
    return count_backup_messages_inner(st, backup_path, user_id, clear);
  });
}

Result<Json> count_new_content_inner(state::AppState& st, const std::string& backup_path,
                                     const std::optional<std::string>& user_id,
                                     const LedgerClear& clear) {
  const auto started = Clock::now();
  auto ledger = open_ledger(st, user_id);
  const ChatCutoffs cutoffs = fetch_chat_cutoffs(st, ledger ? &*ledger : nullptr, clear);
  fetch_profile(st, "profile fetch failed during count_new_content");
  std::optional<std::string> owner = auth::signed_in_user_id(*st.session);
  if (user_id && owner != user_id) owner.reset();  // another account signed in meanwhile

  std::unordered_set<std::string> server_assets;
  {
    const gallery::GalleryUploadService gallery(
        st.http, st.auth->api_base(),
        std::make_shared<upload::AuthTokenSource>(st.auth, st.session));
    if (auto ids = gallery.get_sync_state()) {
      server_assets = std::move(ids).value();
    } else {
      logging::warn(kCountsTarget,
                    "count_new_content: gallery sync-state fetch failed — local-only estimate",
                    {{"error", logging::display(ids.error().fmt())}});
    }
  }
  bool panicked = false;
  auto counts = run_blocking_in_background(
      "count_new_content",
      [&] {
        return new_content_blocking(backup_path, cutoffs, ledger ? &*ledger : nullptr, owner,
                                    std::move(server_assets));
      },
      &panicked);
  if (!panicked) {
    logging::info(kCountsTarget, "[PERF] count_new_content total",
                  {{"ms", platform::ms_since(started)}, {"ok", counts.has_value()}});
  }
  return counts;
}

Result<Json> count_new_content(state::AppState& st, const std::string& backup_path,
                               const LedgerClear& clear) {
  // The restored session decides whose cursors and ledger count.
  st.wait_for_bootstrap();
  const auto user_id = auth::signed_in_user_id(*st.session);
  return st.new_content_flights->run(count_flight_key(user_id, backup_path), [&] {
    return count_new_content_inner(st, backup_path, user_id, clear);
  });
}

}  // namespace qm::picker
