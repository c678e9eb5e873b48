#pragma once
// The events of an iMessage run ("sync-progress", "sync-message-event") and the two
// payloads every uploader shares ("sync-retry", "network-lost"), with their camelCase
// JSON forms. Emitting never fails a run: a sink that throws is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_sink.h"
#include "platform/json.h"

namespace qm::upload {

inline constexpr const char* kSyncProgress = "sync-progress";
inline constexpr const char* kSyncMessageEvent = "sync-message-event";
inline constexpr const char* kSyncRetry = "sync-retry";
inline constexpr const char* kNetworkLost = "network-lost";

enum class SyncPhase {
  ProcessingImages,
  UploadingMessages,
  UploadingAttachments,
  BackfillMessages,
  RetryingFailed,
  Complete
};
// "processing_images", "uploading_messages", ... "complete".
const char* sync_phase_text(SyncPhase p);

struct SyncProgressEvent {
  SyncPhase phase = SyncPhase::UploadingMessages;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string phase_text;
  platform::Json to_json() const;
  bool operator==(const SyncProgressEvent&) const = default;
};

struct SyncMessageBatchEvent {
  bool force_full = false;
  std::uint64_t total_messages = 0;
  std::uint64_t chat_count = 0;
  std::vector<std::string> chat_ids;
  std::int64_t min_message_id = 0;
  std::int64_t max_message_id = 0;
  std::optional<std::vector<std::int64_t>> message_ids;  // written as null when absent
  platform::Json to_json() const;
};

struct SyncRetryEvent {
  std::string source;
  std::string phase;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::optional<std::uint64_t> hold_ms;  // key left out when absent
  platform::Json to_json() const;
  bool operator==(const SyncRetryEvent&) const = default;
};

struct NetworkLostEvent {
  std::string source;
  std::uint32_t consecutive_transport_failures = 0;
  std::uint32_t threshold = 0;
  platform::Json to_json() const;
};

// Sends one event; a sink that throws is ignored (the page may be gone).
void emit_quietly(platform::EventSink& events, const char* name, const platform::Json& payload);

}  // namespace qm::upload
