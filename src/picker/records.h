#pragma once
// The chat picker's answer (the chats of a backup, or of the Mac's Messages store, with
// their counts, dates and members), the date window turned into the bounds both
// database listers compare with, and the interruption of a superseded listing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/time.h"

namespace qm::picker {

// The backup path that names the Mac's own Messages store.
inline constexpr const char* kMacMessagesRoot = "mac://messages";

struct ChatMember {
  std::optional<std::string> name;
  std::string identifier;
  bool operator==(const ChatMember&) const = default;
};

struct ChatSummary {
  std::string chat_id;
  std::string display_name;
  std::string identifier;
  std::int64_t message_count = 0;
  std::int64_t media_count = 0;
  bool is_group = false;
  std::optional<std::string> first_activity;
  std::optional<std::string> last_activity;
  std::optional<std::int64_t> last_message_id;
  std::optional<std::string> window_first_activity;
  std::vector<ChatMember> members;
  std::int64_t media_missing = 0;
  std::int64_t media_not_in_backup = 0;
  std::int64_t media_pending_retry = 0;
  bool operator==(const ChatSummary&) const = default;
};

struct BackupChats {
  std::vector<ChatSummary> imessage;
  std::vector<ChatSummary> whatsapp;
  // A source whose store is too old to read ("imessage"): the reader's refusal, in place
  // of chats the chooser would otherwise show as none.
  std::map<std::string, std::string> too_old;
};

// All fourteen keys in order, absent values as null.
platform::Json to_json(const ChatSummary& c);
// {"imessage": [...], "whatsapp": [...], "tooOld": {source: refusal}}.
platform::Json to_json(const BackupChats& chats);

// Bounds of the date window counted from 2001-01-01T00:00:00Z; 0 leaves that end open.
struct WindowBinds {
  std::int64_t im_from_ns = 0;
  std::int64_t im_to_ns = 0;
  std::int64_t im_from_s = 0;
  std::int64_t im_to_s = 0;
  std::int64_t wa_from_s = 0;
  std::int64_t wa_to_s = 0;
  bool operator==(const WindowBinds&) const = default;
};

// Both ends inclusive in the listers' statements. The upper bounds name the last
// second before `to`; the nanosecond bound covers that whole second.
WindowBinds window_binds(std::optional<platform::UtcTime> from,
                         std::optional<platform::UtcTime> to);

// Statements on `conn` stop with SQLite's interrupt error once `token` is cancelled
// (checked every 10000 virtual-machine instructions).
void interrupt_on_cancel(db::Database& conn, const platform::CancellationToken& token);

// A stored date as the picker shows it: RFC 3339 in UTC, whole seconds, "+00:00".
// None for 0, NULL or a date outside the calendar.
std::optional<std::string> picker_date(std::optional<std::int64_t> stored,
                                       platform::AppleDateUnit unit);

}  // namespace qm::picker
