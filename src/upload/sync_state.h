#pragma once
// The service's iMessage sync state (per-chat checkpoints and coverage ranges), the
// range-closing marker of a store request, and the choice between reading a server
// cursor as UTC or as local wall-clock time.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "platform/json.h"
#include "platform/time.h"

namespace qm::upload {

struct IMessageSyncStateCheckpoint {
  std::string chat_id;
  std::optional<std::int64_t> last_id;
  std::optional<platform::UtcTime> synced_through;
  bool sync_complete = false;
  platform::Json extra = platform::Json::object();  // unknown keys, in document order
  bool operator==(const IMessageSyncStateCheckpoint&) const = default;
};

struct IMessageSyncRangeEntry {
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;
  std::optional<std::string> covered_from;
  std::optional<std::string> covered_through;
  std::optional<std::int64_t> first_msg_id;
  std::optional<std::int64_t> last_msg_id;
  std::string status;
  platform::Json extra = platform::Json::object();
  bool operator==(const IMessageSyncRangeEntry&) const = default;

  // Every named key always present (absent optionals as null), then `extra`.
  platform::Json to_json() const;
};

// The WhatsApp sync state's range entries have the same keys.
using SyncRangeEntry = IMessageSyncRangeEntry;

struct IMessageSyncState {
  std::vector<IMessageSyncStateCheckpoint> checkpoints;
  std::vector<IMessageSyncRangeEntry> ranges;
  platform::Json extra = platform::Json::object();
};

// Decodes the answer of "imessages/sync-state": strict (duplicate keys, wrong types,
// missing required keys and null where not allowed are errors naming the record).
platform::JsonResult<IMessageSyncState> decode_sync_state_text(std::string_view body);
platform::JsonResult<IMessageSyncState> decode_sync_state(const platform::Json& value);

// One range entry; `record` names the record in errors ("struct IMessageSyncRangeEntry").
platform::JsonResult<SyncRangeEntry> decode_sync_range_entry(const platform::Json& value,
                                                             std::string_view record);
// Helpers of the sync-state readers (iMessage and WhatsApp).
// `e` with the record it happened in: "... (struct X)".
platform::JsonError name_record(std::string_view record, const platform::JsonError& e);
// Runs `read` and names `record` in its error.
template <class T, class F>
platform::JsonResult<T> in_record(std::string_view record, F&& read) {
  platform::JsonResult<T> r = read();
  if (!r) return name_record(record, r.error());
  return r;
}
// A boolean that may be absent (false) but not null.
platform::JsonResult<bool> bool_default_false(const platform::Json& obj, std::string_view key);
// RFC 3339 text with its offset, or null/absent; other text is an error naming `key`.
platform::JsonResult<std::optional<platform::UtcTime>> optional_instant(const platform::Json& obj,
                                                                        std::string_view key);

// Debug rendering for log lines (no location or message content in it).
std::string debug_string(const IMessageSyncStateCheckpoint& c);

// The window a store upload closes, sent as query pairs.
struct ImSyncRange {
  std::string target_to;
  std::optional<std::string> target_from;
  bool range_complete = false;

  // ("target_from", …) when present, ("target_to", …), ("range_complete", "true") when set.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// A local message known to the caller: chat id and whole seconds since 2001-01-01 UTC.
using KnownMessages = std::set<std::pair<std::string, std::int64_t>>;

// The server's cursor (a naive date-time read as UTC) or its reading as local wall-clock
// time in `zone`, whichever matches a local message of the chat: the later reading wins
// only when it matches to the second and the earlier one does not.
// `repeated` picks the reading of a wall-clock time that occurs twice.
platform::LocalTime resolve_server_cursor(
    platform::LocalTime cursor, const KnownMessages& known, const std::string& chat_id,
    platform::TimeZone zone, platform::RepeatedTime repeated = platform::RepeatedTime::Latest);
// The same in the process's time zone.
platform::LocalTime resolve_server_cursor(platform::LocalTime cursor, const KnownMessages& known,
                                          const std::string& chat_id);

// What a sync state says is already covered, read the same way by the iMessage and
// WhatsApp runs. [start, end): start <= t < end.
using CoverageWindow = std::pair<platform::UtcTime, platform::UtcTime>;
using CoverageWindows = std::map<std::string, std::vector<CoverageWindow>>;

// Per chat, the (targetFrom, targetTo) windows of its "complete" ranges (an absent
// targetFrom starts at the earliest instant); entries whose bounds don't parse are
// left out.
CoverageWindows complete_windows_by_chat(const std::vector<SyncRangeEntry>& ranges);
// True when `chat` has windows and `t` lies in none of them.
bool outside_synced_windows(const CoverageWindows& windows, const std::string& chat,
                            platform::UtcTime t);
// True when the window (outer_from, outer_to) holds the window (inner_from, inner_to); an
// absent start is the earliest instant. A bound that does not parse holds nothing and is
// held by nothing: closing a window says every message in it is stored, which a run may
// only say of windows inside the one it has just sent.
bool window_contains(const std::optional<std::string>& outer_from, const std::string& outer_to,
                     const std::optional<std::string>& inner_from, const std::string& inner_to);

// Per chat, the times of the messages a run leaves unsent although nothing shows the
// service holds them: its filters dropped them, yet they are in no complete window of
// the chat (nor, where the run has one, in the GUID ledger, whose rows it dropped
// before). Closing a window says the service holds every message of the chat inside
// it, so a run closes, and marks complete, only the windows that hold none of these.
class UnheldMessages {
 public:
  // Per chat, the whole seconds of the messages noted.
  using Seconds = std::map<std::string, std::vector<platform::UtcTime>>;

  // `complete`: the chats' complete windows; a message inside one is held already.
  explicit UnheldMessages(CoverageWindows complete = {}) : complete_(std::move(complete)) {}
  // Notes a message of `chat` at `t` that the run leaves unsent. Messages are dated to
  // the second: a noted message stands for the whole second `t` falls in, and only a
  // complete window holding that whole second shows it held.
  void note(const std::string& chat, platform::UtcTime t);
  // Notes one that no complete window shows held: a window another source closed, or
  // one closed before the message reached its source, says nothing of it.
  void note_unshown(const std::string& chat, platform::UtcTime t);
  // Notes every message `seconds` lists, as note_unshown does.
  void note_all(const Seconds& seconds);
  // What the run can show ends at [from, to): a window reaching outside it is not shown
  // held, whatever was noted. Limits add up, each narrowing the last.
  void limit(platform::UtcTime from, platform::UtcTime to);
  // No window can be shown held (what some source holds is not known).
  void hold_nothing();
  // True once hold_nothing was called.
  bool holds_nothing() const { return hold_nothing_; }
  // True when no noted message of `chat` lies in [from, to) (an absent start is the
  // earliest instant) and the window lies inside every limit; false when a bound does
  // not parse.
  bool holds(const std::string& chat, const std::optional<std::string>& from,
             const std::string& to) const;
  // The messages noted, by chat.
  const Seconds& noted() const { return unheld_; }

 private:
  CoverageWindows complete_;
  Seconds unheld_;
  std::optional<std::pair<platform::UtcTime, platform::UtcTime>> limit_;
  bool hold_nothing_ = false;
};

// The end of the window a run sends and may close: the requested end, but no later than
// what its source can show (`source_end`: when a phone backup was made). None of it can be
// closed (`closable` false) when the source's end is unknown or not after `start`; the
// window then ends at the requested end, else `now`.
struct RunWindowEnd {
  platform::UtcTime end;
  bool closable = false;
};
RunWindowEnd run_window_end(platform::UtcTime start, std::optional<platform::UtcTime> requested,
                            std::optional<platform::UtcTime> source_end, platform::UtcTime now);

// A forward run's "resume" flag as read, or true (logged) when it could not be read: a
// run that may not have finished is taken as unfinished.
bool resume_flag_or_set(const Result<bool>& flag, const char* source);

}  // namespace qm::upload
