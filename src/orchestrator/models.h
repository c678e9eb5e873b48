#pragma once
// The records of one sync run: what the interface asks for, what each source's run
// answers, what the command returns and what the driver reports while it works. All of
// them travel to the interface as camelCase JSON, keys in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/sync_mode.h"
#include "platform/json.h"

namespace qm::orchestrator {

// The four sources of a run, in the driver's order.
enum class SyncSource { Imessage, MacMessages, Whatsapp, Gallery };

// The text in progress events and run records: both iMessage sources are "imessage".
std::string_view source_event_text(SyncSource s);
// The text of log lines: "imessage", "mac_messages", "whatsapp", "gallery".
std::string_view source_log_text(SyncSource s);
// The key in `SyncSummary`: "imessage", "macMessages", "whatsapp", "gallery".
std::string_view source_summary_key(SyncSource s);

struct SyncSourceSelection {
  bool imessage = false;
  bool whatsapp = false;
  bool gallery = false;
  bool mac_messages = false;
  // Absent: no filter. Present and empty: a filter that lets nothing through.
  std::optional<std::vector<std::string>> imessage_chat_ids;
  std::optional<std::vector<std::string>> whatsapp_chat_ids;
  std::optional<std::vector<std::string>> gallery_asset_ids;
  // RFC 3339 texts, passed on unchecked; the driver parses them.
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  bool selected(SyncSource s) const;
  bool operator==(const SyncSourceSelection&) const = default;
};

// Reads the command argument "selection". "imessage" and "whatsapp" are required;
// null reads as absent for the five optional keys; unknown keys are ignored.
platform::JsonResult<SyncSourceSelection> sync_source_selection_from_json(
    const platform::Json& value);

enum class SourceFailureKind { Network, Server };
std::string_view failure_kind_text(SourceFailureKind k);  // "network", "server"

struct SourceResult {
  bool attempted = false;
  bool success = false;
  std::uint64_t messages_synced = 0;  // messages found for the run
  std::uint64_t media_synced = 0;     // media found for the run
  std::uint64_t chats_synced = 0;
  std::uint64_t messages_new = 0;
  std::uint64_t media_new = 0;
  std::uint64_t media_unresolved = 0;
  std::uint64_t history_floor_chats = 0;
  std::optional<std::string> history_floor;
  std::uint64_t photos_not_in_backup = 0;
  std::uint64_t media_pending_retry = 0;
  std::optional<std::uint64_t> media_uploaded;
  std::uint64_t media_duplicate_content = 0;
  // What the run read but did not send, each tried again by a later run: messages the
  // service refused as too large, message rows the reader could not read, messages left
  // for the account's other iMessage source (its store of them went unanswered), files
  // that could not be copied for the upload.
  std::uint64_t messages_left_out = 0;
  std::uint64_t messages_unreadable = 0;
  std::uint64_t messages_waiting = 0;
  std::uint64_t media_not_staged = 0;
  std::optional<std::uint64_t> messages_uploaded;
  std::optional<std::string> oldest_message_at;
  std::optional<std::string> error;
  std::optional<SourceFailureKind> error_kind;

  bool operator==(const SourceResult&) const = default;
};

// The interface's form, also stored in the run record: "historyFloor", "mediaUploaded",
// "messagesUploaded" and "oldestMessageAt" only when set, "photosNotInBackup",
// "mediaDuplicateContent" and the four counts of what was not sent only when not 0,
// "error" and "errorKind" always (null when absent).
platform::Json to_json(const SourceResult& r);

struct SyncSummary {
  SourceResult imessage;
  SourceResult whatsapp;
  SourceResult gallery;
  SourceResult mac_messages;

  SourceResult& of(SyncSource s);
  const SourceResult& of(SyncSource s) const;
  bool operator==(const SyncSummary&) const = default;
};

// {"imessage", "whatsapp", "gallery", "macMessages"}: every key always present.
platform::Json to_json(const SyncSummary& s);

enum class OrchestratorStage {
  Starting,
  SourceStarting,
  SourceComplete,
  SourceFailed,
  AllComplete
};
std::string_view stage_text(OrchestratorStage s);

// The payload of "orchestrator-progress".
struct OrchestratorEvent {
  OrchestratorStage stage = OrchestratorStage::Starting;
  std::optional<SyncSource> current_source;  // written as its event text, or null
  std::string message;
  bool operator==(const OrchestratorEvent&) const = default;
};

platform::Json to_json(const OrchestratorEvent& e);

}  // namespace qm::orchestrator
