#include "picker/records.h"

#include <chrono>
#include <limits>

namespace qm::picker {

using platform::Json;

namespace {

Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Whole seconds times 10^9 plus `extra` nanoseconds, held inside the 64-bit range.
std::int64_t seconds_to_nanos(std::int64_t s, std::int64_t extra) {
  const std::int64_t base = platform::apple_seconds_to_nanos_saturating(s);
  if (base > 0 && base > std::numeric_limits<std::int64_t>::max() - extra) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return base + extra;
}

}  // namespace

Json to_json(const ChatSummary& c) {
  Json members = Json::array();
  for (const auto& m : c.members) {
    Json mj;
    mj["name"] = opt_json(m.name);
    mj["identifier"] = m.identifier;
    members.push_back(std::move(mj));
  }
  Json j;
  j["chatId"] = c.chat_id;
  j["displayName"] = c.display_name;
  j["identifier"] = c.identifier;
  j["messageCount"] = c.message_count;
  j["mediaCount"] = c.media_count;
  j["isGroup"] = c.is_group;
  j["firstActivity"] = opt_json(c.first_activity);
  j["lastActivity"] = opt_json(c.last_activity);
  j["lastMessageId"] = c.last_message_id ? Json(*c.last_message_id) : Json(nullptr);
  j["windowFirstActivity"] = opt_json(c.window_first_activity);
  j["members"] = std::move(members);
  j["mediaMissing"] = c.media_missing;
  j["mediaNotInBackup"] = c.media_not_in_backup;
  j["mediaPendingRetry"] = c.media_pending_retry;
  return j;
}

Json to_json(const BackupChats& chats) {
  Json im = Json::array();
  for (const auto& c : chats.imessage) im.push_back(to_json(c));
  Json wa = Json::array();
  for (const auto& c : chats.whatsapp) wa.push_back(to_json(c));
  Json j;
  j["imessage"] = std::move(im);
  j["whatsapp"] = std::move(wa);
  j["tooOld"] = Json::object();
  for (const auto& [source, why] : chats.too_old) j["tooOld"][source] = why;
  return j;
}

WindowBinds window_binds(std::optional<platform::UtcTime> from,
                         std::optional<platform::UtcTime> to) {
  WindowBinds b;
  if (from) {
    b.im_from_s = b.wa_from_s = platform::utc_to_apple_seconds(*from);
    b.im_from_ns = platform::apple_seconds_to_nanos_saturating(b.im_from_s);
  }
  if (to) {
    // The first instant there is has no millisecond before it.
    constexpr auto kMilli = std::chrono::milliseconds(1);
    const auto last =
        *to < platform::UtcTime::min() + kMilli ? platform::UtcTime::min() : *to - kMilli;
    b.im_to_s = platform::utc_to_apple_seconds(last);
    // The modern schema stores nanoseconds: the bound is the last nanosecond of that
    // second, so a message anywhere inside it stays in the window as it does for the
    // seconds-based bounds.
    b.im_to_ns = seconds_to_nanos(b.im_to_s, 999'999'999);
    b.wa_to_s = platform::utc_to_apple_seconds(*to) - 1;
  }
  return b;
}

void interrupt_on_cancel(db::Database& conn, const platform::CancellationToken& token) {
  conn.interrupt_on(token, 10000);
}

std::optional<std::string> picker_date(std::optional<std::int64_t> stored,
                                       platform::AppleDateUnit unit) {
  if (!stored || *stored == 0) return std::nullopt;
  auto unix_s = platform::apple_to_unix_seconds(*stored, unit);
  if (!unix_s) return std::nullopt;
  return platform::format_unix_seconds_rfc3339(*unix_s);
}

}  // namespace qm::picker
