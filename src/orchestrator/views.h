#pragma once
// Read-only views of what the service holds: one chat's sync summary (coverage ranges
// and per-source totals) and, per chat of both message sources, the service's cursor
// and coverage ranges.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "platform/json.h"
#include "platform/time.h"
#include "state/app_state.h"
#include "upload/sync_state.h"
#include "whatsapp/wa_sync_state.h"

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

// One chat's cursor on the service, in one shape for both message sources.
struct ChatSyncStateEntry {
  std::string chat_id;
  bool sync_complete = false;
  std::optional<platform::UtcTime> synced_through;
  std::optional<std::int64_t> last_id;  // iMessage only
  bool operator==(const ChatSyncStateEntry&) const = default;
};

// What the service holds for both message sources. A source whose fetch failed keeps
// empty lists and sets `fetch_failed`, so the page knows the view is incomplete.
struct ServerChatSyncState {
  std::vector<ChatSyncStateEntry> imessage;
  std::vector<ChatSyncStateEntry> whatsapp;
  std::vector<upload::SyncRangeEntry> imessage_ranges;
  std::vector<upload::SyncRangeEntry> whatsapp_ranges;
  bool fetch_failed = false;
};

// The checkpoints in the service's order; further checkpoint keys are dropped and a
// WhatsApp entry never carries a last id.
std::vector<ChatSyncStateEntry> sync_state_entries(const upload::IMessageSyncState& s);
std::vector<ChatSyncStateEntry> sync_state_entries(const whatsapp::WaSyncState& s);

// {"imessage", "whatsapp", "imessageRanges", "whatsappRanges", "fetchFailed"}. Entries
// leave absent values out; "syncedThrough" is written in UTC as "+00:00" with the fewest
// fraction digits (none, 3, 6 or 9) that hold it; ranges write absent values as null and
// then every further key the service sent.
platform::Json to_json(const ServerChatSyncState& s);

// The two sync-state fetches that build the view, each with its retries.
struct SyncStateFetches {
  std::function<Result<upload::IMessageSyncState>()> imessage;
  std::function<Result<whatsapp::WaSyncState>()> whatsapp;
};
// Fetches iMessage, then WhatsApp; a failed fetch is logged and leaves that source empty.
// Never fails.
ServerChatSyncState server_chat_sync_state(const SyncStateFetches& fetches);
// The same with the service clients of the signed-in session, after the start-up
// session restore (or its wait) is over.
platform::Json get_server_chat_sync_state(state::AppState& state);

}  // namespace qm::orchestrator
