#include "upload/sync_state.h"

#include <algorithm>
#include <sstream>

#include "logging/log.h"

namespace qm::upload {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

JsonError name_record(std::string_view record, const JsonError& e) {
  return JsonError{e.message + " (" + std::string(record) + ")"};
}

JsonResult<bool> bool_default_false(const Json& obj, std::string_view key) {
  const Json* v = platform::json_find(obj, key);
  if (v == nullptr) return false;
  return platform::json_as_bool(*v, key);
}

JsonResult<std::optional<platform::UtcTime>> optional_instant(const Json& obj,
                                                              std::string_view key) {
  auto text = QM_TRY(platform::optional_string(obj, key));
  if (!text) return std::optional<platform::UtcTime>{};
  auto t = platform::parse_rfc3339(*text);
  if (!t) return JsonError{std::string(key) + ": " + t.error().message};
  return std::optional<platform::UtcTime>{*t};
}

namespace {

// A required text that may not be null.
JsonResult<std::string> required_text(const Json& obj, std::string_view key) {
  return platform::require_string(obj, key);
}

JsonResult<IMessageSyncStateCheckpoint> decode_checkpoint(const Json& v) {
  constexpr std::string_view rec = "struct IMessageSyncStateCheckpoint";
  return in_record<
      IMessageSyncStateCheckpoint>(rec, [&]() -> JsonResult<IMessageSyncStateCheckpoint> {
    QM_TRY(platform::expect_record(v, rec));
    IMessageSyncStateCheckpoint c;
    c.chat_id = QM_TRY(required_text(v, "chatId"));
    c.last_id = QM_TRY(platform::optional_int<std::int64_t>(v, "lastId"));
    c.synced_through = QM_TRY(optional_instant(v, "syncedThrough"));
    c.sync_complete = QM_TRY(bool_default_false(v, "syncComplete"));
    c.extra = platform::json_unknown_keys(v, {"chatId", "lastId", "syncedThrough", "syncComplete"});
    return c;
  });
}

}  // namespace

JsonResult<SyncRangeEntry> decode_sync_range_entry(const Json& v, std::string_view rec) {
  return in_record<IMessageSyncRangeEntry>(rec, [&]() -> JsonResult<IMessageSyncRangeEntry> {
    QM_TRY(platform::expect_record(v, rec));
    IMessageSyncRangeEntry r;
    r.chat_ref = QM_TRY(required_text(v, "chatRef"));
    r.target_from = QM_TRY(platform::optional_string(v, "targetFrom"));
    r.target_to = QM_TRY(required_text(v, "targetTo"));
    r.covered_from = QM_TRY(platform::optional_string(v, "coveredFrom"));
    r.covered_through = QM_TRY(platform::optional_string(v, "coveredThrough"));
    r.first_msg_id = QM_TRY(platform::optional_int<std::int64_t>(v, "firstMsgId"));
    r.last_msg_id = QM_TRY(platform::optional_int<std::int64_t>(v, "lastMsgId"));
    r.status = QM_TRY(required_text(v, "status"));
    r.extra =
        platform::json_unknown_keys(v, {"chatRef", "targetFrom", "targetTo", "coveredFrom",
                                        "coveredThrough", "firstMsgId", "lastMsgId", "status"});
    return r;
  });
}

JsonResult<IMessageSyncState> decode_sync_state(const Json& v) {
  constexpr std::string_view rec = "struct IMessageSyncState";
  QM_TRY(platform::expect_record(v, rec));
  IMessageSyncState s;
  s.checkpoints = QM_TRY(
      platform::list_field<IMessageSyncStateCheckpoint>(v, "checkpoints", decode_checkpoint));
  s.ranges = QM_TRY(platform::list_field<IMessageSyncRangeEntry>(v, "ranges", [](const Json& r) {
    return decode_sync_range_entry(r, "struct IMessageSyncRangeEntry");
  }));
  s.extra = platform::json_unknown_keys(v, {"checkpoints", "ranges"});
  return s;
}

JsonResult<IMessageSyncState> decode_sync_state_text(std::string_view body) {
  auto parsed = platform::parse_json_strict(body);
  if (!parsed) return parsed.error();
  return decode_sync_state(*parsed);
}

Json IMessageSyncRangeEntry::to_json() const {
  Json j = Json::object();
  auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
  j["chatRef"] = chat_ref;
  j["targetFrom"] = opt(target_from);
  j["targetTo"] = target_to;
  j["coveredFrom"] = opt(covered_from);
  j["coveredThrough"] = opt(covered_through);
  j["firstMsgId"] = opt(first_msg_id);
  j["lastMsgId"] = opt(last_msg_id);
  j["status"] = status;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!j.contains(it.key())) j[it.key()] = it.value();
  }
  return j;
}

std::string debug_string(const IMessageSyncStateCheckpoint& c) {
  std::ostringstream o;
  o << "IMessageSyncStateCheckpoint { chat_id: \"" << c.chat_id << "\", last_id: ";
  if (c.last_id)
    o << "Some(" << *c.last_id << ")";
  else
    o << "None";
  o << ", synced_through: ";
  if (c.synced_through)
    o << "Some(" << platform::format_rfc3339_utc(*c.synced_through) << ")";
  else
    o << "None";
  o << ", sync_complete: " << (c.sync_complete ? "true" : "false")
    << ", extra: " << platform::dump_json(c.extra) << " }";
  return o.str();
}

std::vector<std::pair<std::string, std::string>> ImSyncRange::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (target_from) out.emplace_back("target_from", *target_from);
  out.emplace_back("target_to", target_to);
  if (range_complete) out.emplace_back("range_complete", "true");
  return out;
}

platform::LocalTime resolve_server_cursor(platform::LocalTime cursor, const KnownMessages& known,
                                          const std::string& chat_id, platform::TimeZone zone,
                                          platform::RepeatedTime repeated) {
  // The cursor read as local wall-clock time; a skipped hour has no local reading.
  platform::LocalTime alt = cursor;
  auto utc = platform::local_to_utc(cursor, zone, repeated, platform::SkippedTime::Reject);
  if (utc) alt = platform::LocalTime(utc->time_since_epoch());
  const platform::LocalTime lo = std::min(cursor, alt);
  const platform::LocalTime hi = std::max(cursor, alt);
  if (known.empty()) return lo;
  auto secs = [](platform::LocalTime x) {
    return platform::utc_to_apple_seconds(platform::UtcTime(x.time_since_epoch()));
  };
  const bool hi_known = known.count({chat_id, secs(hi)}) > 0;
  const bool lo_known = known.count({chat_id, secs(lo)}) > 0;
  return (hi_known && !lo_known) ? hi : lo;
}

platform::LocalTime resolve_server_cursor(platform::LocalTime cursor, const KnownMessages& known,
                                          const std::string& chat_id) {
  return resolve_server_cursor(cursor, known, chat_id, platform::process_time_zone());
}

CoverageWindows complete_windows_by_chat(const std::vector<SyncRangeEntry>& ranges) {
  CoverageWindows out;
  for (const auto& r : ranges) {
    if (r.status != "complete") continue;
    platform::UtcTime start = platform::UtcTime::min();
    if (r.target_from) {
      auto t = platform::parse_rfc3339(*r.target_from);
      if (!t) continue;
      start = *t;
    }
    auto end = platform::parse_rfc3339(r.target_to);
    if (!end) continue;
    out[r.chat_ref].emplace_back(start, *end);
  }
  return out;
}

bool outside_synced_windows(const CoverageWindows& windows, const std::string& chat,
                            platform::UtcTime t) {
  auto it = windows.find(chat);
  if (it == windows.end()) return false;
  return std::none_of(it->second.begin(), it->second.end(),
                      [&](const CoverageWindow& w) { return w.first <= t && t < w.second; });
}

namespace {

std::optional<platform::UtcTime> window_start(const std::optional<std::string>& from) {
  if (!from) return platform::UtcTime::min();
  auto t = platform::parse_rfc3339(*from);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

bool window_contains(const std::optional<std::string>& outer_from, const std::string& outer_to,
                     const std::optional<std::string>& inner_from, const std::string& inner_to) {
  auto of = window_start(outer_from), inf = window_start(inner_from);
  auto ot = platform::parse_rfc3339(outer_to), int_ = platform::parse_rfc3339(inner_to);
  if (!of || !inf || !ot || !int_) return false;
  return *of <= *inf && *int_ <= *ot;
}

void UnheldMessages::note(const std::string& chat, platform::UtcTime t) {
  const platform::UtcTime second = std::chrono::floor<std::chrono::seconds>(t);
  if (auto it = complete_.find(chat); it != complete_.end()) {
    const bool held = std::any_of(it->second.begin(), it->second.end(), [&](const auto& w) {
      return w.first <= second && second + std::chrono::seconds(1) <= w.second;
    });
    if (held) return;
  }
  unheld_[chat].push_back(second);
}

void UnheldMessages::note_unshown(const std::string& chat, platform::UtcTime t) {
  unheld_[chat].push_back(std::chrono::floor<std::chrono::seconds>(t));
}

void UnheldMessages::note_all(const Seconds& seconds) {
  for (const auto& [chat, times] : seconds)
    for (const platform::UtcTime t : times) note_unshown(chat, t);
}

void UnheldMessages::limit(platform::UtcTime from, platform::UtcTime to) {
  if (limit_) {
    limit_->first = std::max(limit_->first, from);
    limit_->second = std::min(limit_->second, to);
  } else {
    limit_.emplace(from, to);
  }
}

void UnheldMessages::hold_nothing() {
  hold_nothing_ = true;
}

bool UnheldMessages::holds(const std::string& chat, const std::optional<std::string>& from,
                           const std::string& to) const {
  const auto start = window_start(from);
  const auto end = platform::parse_rfc3339(to);
  if (!start || !end || hold_nothing_) return false;
  if (limit_ && (*start < limit_->first || limit_->second < *end)) return false;
  auto it = unheld_.find(chat);
  if (it == unheld_.end()) return true;
  // A date read to the second stands for that whole second.
  return std::none_of(it->second.begin(), it->second.end(), [&](platform::UtcTime s) {
    return *start < s + std::chrono::seconds(1) && s < *end;
  });
}

RunWindowEnd run_window_end(platform::UtcTime start, std::optional<platform::UtcTime> requested,
                            std::optional<platform::UtcTime> source_end, platform::UtcTime now) {
  if (source_end && start < *source_end) {
    const platform::UtcTime end = requested ? std::min(*requested, *source_end) : *source_end;
    if (start < end) return {end, true};
  }
  return {requested ? *requested : now, false};
}

bool resume_flag_or_set(const Result<bool>& flag, const char* source) {
  if (flag) return *flag;
  logging::warn("resync",
                "forward-run resume flag unreadable — treating the previous run as unfinished",
                {{"source", source}, {"error", flag.error().fmt()}});
  return true;
}

}  // namespace qm::upload
