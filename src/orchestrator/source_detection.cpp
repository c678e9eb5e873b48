#include "orchestrator/source_detection.h"

#include <shared_mutex>

#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "gallery/gallery_photos_db.h"
#include "gallery/photos_library_location.h"
#include "logging/log.h"
#include "parse/sms_diagnostics.h"
#include "parse/sms_parser.h"
#include "upload/failed_store.h"
#include "whatsapp/models.h"

namespace qm::orchestrator {

namespace {

bool listed(db::BackupFolder& folder, const char* domain, const char* relative_path) {
  auto id = folder.file_id(domain, relative_path);
  return id && id->has_value();
}

// The backup's Messages store refused as too old to read; none when it reads, or when it
// cannot be opened (the chooser's listing names that failure).
std::optional<std::string> too_old_messages(db::BackupFolder& folder) {
  auto sms = folder.database("HomeDomain", "Library/SMS/sms.db");
  if (!sms || !*sms) return std::nullopt;
  return parse::too_old_store(**sms, "sms.db");
}

}  // namespace

platform::Json to_json(const AvailableSources& s) {
  platform::Json j = platform::Json::object();
  j["imessage"] = s.imessage;
  j["whatsapp"] = s.whatsapp;
  j["gallery"] = s.gallery;
  j["macMessages"] = s.mac_messages;
  j["tooOld"] = platform::Json::object();
  for (const auto& [source, why] : s.too_old) j["tooOld"][source] = why;
  return j;
}

AvailableSources detect_available_sources(const std::string& backup_path) {
  AvailableSources out;
  if (backup_path == kMacMessagesPath) {
    const bool readable = parse::probe_mac_chat_db().has_value();
    out.imessage = readable;
    out.mac_messages = readable;
    return out;
  }
  // The manifest is "<backupPath>/Manifest.db", so an empty path looks at the root.
  const std::string root = backup_path.empty() ? "/" : backup_path;
  if (auto folder = db::BackupFolder::open(root)) {
    out.imessage = listed(*folder, "HomeDomain", "Library/SMS/sms.db");
    out.whatsapp = listed(*folder, whatsapp::kWaDomain, "ChatStorage.sqlite");
    if (out.imessage) {
      if (auto why = too_old_messages(*folder)) {
        out.imessage = false;
        out.too_old["imessage"] = std::move(*why);
      }
    }
  }
  out.gallery = gallery::gallery_photos_db::is_available(root);
  if (out.gallery) {
    if (auto why = gallery::gallery_photos_db::too_old_library(root)) {
      out.gallery = false;
      out.too_old["gallery"] = std::move(*why);
    }
  }
  return out;
}

Result<platform::Json> count_pending_failed_attachments(state::AppState& st) {
  const std::string db_path = QM_TRY(db::cache_db_path());
  std::optional<std::string> user;
  {
    std::shared_lock lock(st.session->mu);
    if (st.session->session) user = st.session->session->user_id;
  }
  auto store = upload::FailedAttachmentStore::open(db_path);
  if (!store) {
    logging::warn("orchestrator::commands",
                  "count_pending_failed_attachments: store open failed; reporting 0",
                  {{"error", logging::display(store.error().fmt())}});
    return platform::Json(0);
  }
  // The retry queue is per user: another account's waiting files are not this one's.
  if (!user) return platform::Json(0);
  auto count = store->scoped(*user).count_pending_or_failed();
  if (!count) {
    logging::warn("orchestrator::commands",
                  "count_pending_failed_attachments: count query failed; reporting 0",
                  {{"error", logging::display(count.error().fmt())}});
    return platform::Json(0);
  }
  return platform::Json(static_cast<std::uint64_t>(*count));
}

}  // namespace qm::orchestrator
