#include "upload/sync_events.h"

namespace qm::upload {

using platform::Json;

const char* sync_phase_text(SyncPhase p) {
  switch (p) {
    case SyncPhase::ProcessingImages:
      return "processing_images";
    case SyncPhase::UploadingMessages:
      return "uploading_messages";
    case SyncPhase::UploadingAttachments:
      return "uploading_attachments";
    case SyncPhase::BackfillMessages:
      return "backfill_messages";
    case SyncPhase::RetryingFailed:
      return "retrying_failed";
    case SyncPhase::Complete:
      return "complete";
  }
  return "complete";
}

Json SyncProgressEvent::to_json() const {
  Json j = Json::object();
  j["phase"] = sync_phase_text(phase);
  j["done"] = done;
  j["total"] = total;
  j["phaseText"] = phase_text;
  return j;
}

Json SyncMessageBatchEvent::to_json() const {
  Json j = Json::object();
  j["forceFull"] = force_full;
  j["totalMessages"] = total_messages;
  j["chatCount"] = chat_count;
  j["chatIds"] = chat_ids;
  j["minMessageId"] = min_message_id;
  j["maxMessageId"] = max_message_id;
  j["messageIds"] = message_ids ? Json(*message_ids) : Json(nullptr);
  return j;
}

Json SyncRetryEvent::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["phase"] = phase;
  j["attempt"] = attempt;
  j["maxAttempts"] = max_attempts;
  if (hold_ms) j["holdMs"] = *hold_ms;
  return j;
}

Json NetworkLostEvent::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["consecutiveTransportFailures"] = consecutive_transport_failures;
  j["threshold"] = threshold;
  return j;
}

void emit_quietly(platform::EventSink& events, const char* name, const Json& payload) {
  try {
    events.emit(name, payload);
  } catch (...) {
    // A page that went away does not stop the run.
  }
}

}  // namespace qm::upload
