#pragma once
// Read-only views of what the service holds: one chat's sync summary (coverage ranges
// and per-source totals) and, per chat of both message sources, the service's cursor
// and coverage ranges.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "platform/json.h"
#include "state/app_state.h"

namespace qm::orchestrator {

struct ChatSyncSummaryRange {
  std::string source;
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;
  std::optional<std::string> covered_from;
  std::optional<std::string> covered_through;
  std::optional<std::int64_t> first_msg_id;
  std::optional<std::int64_t> last_msg_id;
  std::string status;
  std::int64_t message_count = 0;
  std::int64_t media_count = 0;
  bool operator==(const ChatSyncSummaryRange&) const = default;
};

struct SyncSummarySourceTotals {
  std::int64_t messages = 0;
  std::int64_t media = 0;
  bool operator==(const SyncSummarySourceTotals&) const = default;
};

struct ChatSyncSummary {
  std::vector<ChatSyncSummaryRange> ranges;
  SyncSummarySourceTotals imessage;
  SyncSummarySourceTotals whatsapp;
  bool operator==(const ChatSyncSummary&) const = default;
};

// The service's answer: strict (duplicate keys, wrong types and missing required keys
// fail it); unknown keys are dropped and missing optional ones defaulted.
platform::JsonResult<ChatSyncSummary> decode_chat_sync_summary(const platform::Json& value);
// {"ranges": [...], "totals": {"imessage": {...}, "whatsapp": {...}}}, every range key
// always written (absent values as null).
platform::Json to_json(const ChatSyncSummary& s);

// GET "sync-summary?source=&chatRef=" with one refresh after a 401.
Result<platform::Json> get_chat_sync_summary(state::AppState& state, const std::string& source,
                                             const std::string& chat_ref);

}  // namespace qm::orchestrator
