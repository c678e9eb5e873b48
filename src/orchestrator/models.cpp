#include "orchestrator/models.h"

#include "upload/sync_state.h"

namespace qm::orchestrator {

using platform::Json;
using platform::JsonResult;

namespace {

// A source's names: in the interface's events, in log lines, and as a summary key.
struct SourceNames {
  std::string_view event, log, summary;
};

SourceNames names_of(SyncSource s) {
  switch (s) {
    case SyncSource::Imessage:
      return {"imessage", "imessage", "imessage"};
    case SyncSource::MacMessages:
      return {"imessage", "mac_messages", "macMessages"};
    case SyncSource::Whatsapp:
      return {"whatsapp", "whatsapp", "whatsapp"};
    case SyncSource::Gallery:
      return {"gallery", "gallery", "gallery"};
  }
  return {"imessage", "imessage", "imessage"};
}

}  // namespace

std::string_view source_event_text(SyncSource s) {
  return names_of(s).event;
}
std::string_view source_log_text(SyncSource s) {
  return names_of(s).log;
}
std::string_view source_summary_key(SyncSource s) {
  return names_of(s).summary;
}

bool SyncSourceSelection::selected(SyncSource s) const {
  switch (s) {
    case SyncSource::Imessage:
      return imessage;
    case SyncSource::MacMessages:
      return mac_messages;
    case SyncSource::Whatsapp:
      return whatsapp;
    case SyncSource::Gallery:
      return gallery;
  }
  return false;
}

namespace {

JsonResult<std::optional<std::vector<std::string>>> optional_text_list(const Json& object,
                                                                       std::string_view key) {
  const Json* list = QM_TRY(platform::optional_array(object, key));
  if (list == nullptr) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const Json& item : *list) out.push_back(QM_TRY(platform::json_as_string(item, key)));
  return std::optional<std::vector<std::string>>{std::move(out)};
}

}  // namespace

JsonResult<SyncSourceSelection> sync_source_selection_from_json(const Json& value) {
  QM_TRY(platform::expect_object(value, "selection"));
  SyncSourceSelection s;
  s.imessage = QM_TRY(platform::require_bool(value, "imessage"));
  s.whatsapp = QM_TRY(platform::require_bool(value, "whatsapp"));
  // Absent means off; null is not a boolean.
  s.gallery = QM_TRY(upload::bool_default_false(value, "gallery"));
  s.mac_messages = QM_TRY(upload::bool_default_false(value, "macMessages"));
  s.imessage_chat_ids = QM_TRY(optional_text_list(value, "imessageChatIds"));
  s.whatsapp_chat_ids = QM_TRY(optional_text_list(value, "whatsappChatIds"));
  s.gallery_asset_ids = QM_TRY(optional_text_list(value, "galleryAssetIds"));
  s.from_date = QM_TRY(platform::optional_string(value, "fromDate"));
  s.to_date = QM_TRY(platform::optional_string(value, "toDate"));
  return s;
}

std::string_view failure_kind_text(SourceFailureKind k) {
  return k == SourceFailureKind::Network ? "network" : "server";
}

Json to_json(const SourceResult& r) {
  Json j = Json::object();
  j["attempted"] = r.attempted;
  j["success"] = r.success;
  j["messagesSynced"] = r.messages_synced;
  j["mediaSynced"] = r.media_synced;
  j["chatsSynced"] = r.chats_synced;
  j["messagesNew"] = r.messages_new;
  j["mediaNew"] = r.media_new;
  j["mediaUnresolved"] = r.media_unresolved;
  j["historyFloorChats"] = r.history_floor_chats;
  if (r.history_floor) j["historyFloor"] = *r.history_floor;
  if (r.photos_not_in_backup != 0) j["photosNotInBackup"] = r.photos_not_in_backup;
  j["mediaPendingRetry"] = r.media_pending_retry;
  if (r.media_uploaded) j["mediaUploaded"] = *r.media_uploaded;
  if (r.media_duplicate_content != 0) j["mediaDuplicateContent"] = r.media_duplicate_content;
  if (r.messages_left_out != 0) j["messagesLeftOut"] = r.messages_left_out;
  if (r.messages_unreadable != 0) j["messagesUnreadable"] = r.messages_unreadable;
  if (r.messages_waiting != 0) j["messagesWaiting"] = r.messages_waiting;
  if (r.media_not_staged != 0) j["mediaNotStaged"] = r.media_not_staged;
  if (r.messages_uploaded) j["messagesUploaded"] = *r.messages_uploaded;
  if (r.oldest_message_at) j["oldestMessageAt"] = *r.oldest_message_at;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  j["errorKind"] =
      r.error_kind ? Json(std::string(failure_kind_text(*r.error_kind))) : Json(nullptr);
  return j;
}

SourceResult& SyncSummary::of(SyncSource s) {
  switch (s) {
    case SyncSource::Imessage:
      return imessage;
    case SyncSource::MacMessages:
      return mac_messages;
    case SyncSource::Whatsapp:
      return whatsapp;
    case SyncSource::Gallery:
      return gallery;
  }
  return imessage;
}

const SourceResult& SyncSummary::of(SyncSource s) const {
  return const_cast<SyncSummary&>(*this).of(s);
}

Json to_json(const SyncSummary& s) {
  Json j = Json::object();
  j["imessage"] = to_json(s.imessage);
  j["whatsapp"] = to_json(s.whatsapp);
  j["gallery"] = to_json(s.gallery);
  j["macMessages"] = to_json(s.mac_messages);
  return j;
}

std::string_view stage_text(OrchestratorStage s) {
  switch (s) {
    case OrchestratorStage::Starting:
      return "starting";
    case OrchestratorStage::SourceStarting:
      return "source_starting";
    case OrchestratorStage::SourceComplete:
      return "source_complete";
    case OrchestratorStage::SourceFailed:
      return "source_failed";
    case OrchestratorStage::AllComplete:
      return "all_complete";
  }
  return "starting";
}

Json to_json(const OrchestratorEvent& e) {
  Json j = Json::object();
  j["stage"] = std::string(stage_text(e.stage));
  j["currentSource"] =
      e.current_source ? Json(std::string(source_event_text(*e.current_source))) : Json(nullptr);
  j["message"] = e.message;
  return j;
}

}  // namespace qm::orchestrator
