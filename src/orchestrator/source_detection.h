#pragma once
// What a chosen backup offers before a sync (iMessage, WhatsApp, photos), or whether the
// Mac's own Messages store can be read; and how many attachments wait for a retry.
#include <map>
#include <string>

#include "error/app_error.h"
#include "platform/json.h"
#include "state/app_state.h"

namespace qm::orchestrator {

// The backup path that stands for the Mac's own Messages store.
inline constexpr const char* kMacMessagesPath = "mac://messages";

struct AvailableSources {
  bool imessage = false;
  bool whatsapp = false;
  bool gallery = false;
  bool mac_messages = false;
  // Sources the backup holds in a store too old to read ("imessage", "gallery"): the
  // reader's refusal, so the chooser says why at once. Such a source is not available.
  std::map<std::string, std::string> too_old;
  bool operator==(const AvailableSources&) const = default;
};

// The four flags, and "tooOld": {source: refusal} (empty when none).
platform::Json to_json(const AvailableSources& s);

// Never fails: a probe that fails counts as an absent source.
AvailableSources detect_available_sources(const std::string& backup_path);

// The signed-in user's attachments waiting in the retry queue (0 when signed out, or
// when the store cannot be opened or counted); an error only when the cache database
// cannot be located.
Result<platform::Json> count_pending_failed_attachments(state::AppState& state);

}  // namespace qm::orchestrator
