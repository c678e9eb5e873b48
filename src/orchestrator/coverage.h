#pragma once
// What the service already covers, decided message by message: per-chat windows from
// its ranges, per-chat cut-offs from its checkpoints, and the keep-or-drop rules of the
// Mac Messages run and the phone-backup cursor filter. Pure functions over memory.
//
// A service time is RFC 3339 text with any offset. Besides the instant it names (the
// plain reading), a store that kept naive local times may mean the same clock reading
// in this machine's zone (the wall-clock reading; first occurrence of a repeated hour,
// none for a skipped hour); the rules below take whichever reading is safer.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parse/models.h"
#include "platform/time.h"
#include "upload/sync_state.h"

namespace qm::orchestrator {

using platform::UtcTime;

using Window = upload::CoverageWindow;
using upload::complete_windows_by_chat;
using upload::CoverageWindows;
using upload::outside_synced_windows;
using CutoffMap = std::map<std::string, UtcTime>;

// The earliest instant this program can hold: an absent lower bound.
inline constexpr UtcTime kEarliestInstant = UtcTime::min();

// The plain reading of `t` taken as a wall-clock time of `zone`, in UTC; none for a
// skipped hour.
std::optional<UtcTime> wall_clock_reading(UtcTime plain, platform::TimeZone zone);

CoverageWindows mac_covered_windows(const std::vector<upload::IMessageSyncRangeEntry>& ranges,
                                    platform::TimeZone zone = platform::process_time_zone());
CutoffMap mac_checkpoint_bounds(const std::vector<upload::IMessageSyncStateCheckpoint>& checkpoints,
                                platform::TimeZone zone = platform::process_time_zone());
bool mac_should_upload(const CoverageWindows& windows, const CutoffMap& cutoffs,
                       const std::string& chat, UtcTime t);

// What the Mac run's coverage filter knows besides the message and its conversation key.
struct MacFilterContext {
  const std::set<std::int64_t>* refill_ids;
  std::int64_t mac_cursor = 0;
  const CoverageWindows* windows;
  const CutoffMap* cutoffs;
};
// Keep or drop one Mac message of the conversation `key` (its chat's identifier, or its
// handle when no chat names it): refills and rows above the Mac cursor stay; the rest
// as the service's windows and cut-offs of that conversation decide.
bool mac_keep_message(const parse::MessageDto& m, const std::string& key,
                      const MacFilterContext& ctx);

// What the phone run's per-chat cursor filter knows besides the message and its chat key.
struct CursorFilterContext {
  const std::set<std::int64_t>* refill_ids;
  const std::set<std::int64_t>* mac_chat_ids;  // chat rows holding messages known from the Mac
  const std::map<std::string, std::int64_t>* cursors;  // chat key -> the service's lastId
  const CoverageWindows* windows;                      // complete windows per chat key
  // The ledger knows nothing of the account (a cache made afresh): the service's windows
  // are all that can keep a chat's phone messages from going up beside the Mac's.
  bool ledger_blind = false;
};
// Keep or drop one phone message: refills stay; a chat without cursor keeps all; a phone
// cursor keeps what is newer, and of the rest what no complete window of the chat holds: a
// cursor shows the service holds the message with that id, not every older one (a windowed
// run, or one stopped before its closing, sent only part of the history). A Mac cursor says
// nothing of the phone's messages (the phone's ids are not the Mac's), nor do windows the
// Mac may have closed: such a chat keeps every message the ledger did not show held. Only
// with a blind ledger it keeps chats the Mac also holds, else what lies outside the chat's
// windows (all without any).
bool forward_cursor_keep(const parse::MessageDto& m, const std::string& key,
                         const CursorFilterContext& ctx);

// The earliest local message of each chat for which the service holds history more
// than a day older, when that chat's Mac history starts over a day after `window_start`.
std::vector<UtcTime> mac_history_floor(UtcTime window_start,
                                       const std::vector<upload::IMessageSyncRangeEntry>& ranges,
                                       const parse::ParseResult& parse);

}  // namespace qm::orchestrator
