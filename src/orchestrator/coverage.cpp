#include "orchestrator/coverage.h"

#include <algorithm>

namespace qm::orchestrator {

namespace {

std::optional<UtcTime> plain(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = platform::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

// (targetFrom or the earliest instant, targetTo) of a range; none when a bound given
// does not parse.
std::optional<Window> target_window(const upload::IMessageSyncRangeEntry& r) {
  UtcTime start = kEarliestInstant;
  if (r.target_from) {
    auto s = plain(r.target_from);
    if (!s) return std::nullopt;
    start = *s;
  }
  auto end = plain(r.target_to);
  if (!end) return std::nullopt;
  return Window{start, *end};
}

}  // namespace

std::optional<UtcTime> wall_clock_reading(UtcTime p, platform::TimeZone zone) {
  const platform::LocalTime local{p.time_since_epoch()};
  auto t = platform::local_to_utc(local, zone, platform::RepeatedTime::Earliest,
                                  platform::SkippedTime::Reject);
  if (!t) return std::nullopt;
  return *t;
}

CoverageWindows mac_covered_windows(const std::vector<upload::IMessageSyncRangeEntry>& ranges,
                                    platform::TimeZone zone) {
  CoverageWindows out;
  for (const auto& r : ranges) {
    Window w;
    if (r.status == "complete") {
      auto t = target_window(r);
      if (!t) continue;
      w = *t;
    } else {
      auto from = plain(r.covered_from);
      auto through = plain(r.covered_through);
      if (!from || !through) continue;
      UtcTime start = *from;
      if (auto wc = wall_clock_reading(*from, zone)) start = std::max(start, *wc);
      UtcTime end = *through;
      if (auto wc = wall_clock_reading(*through, zone)) end = std::min(end, *wc);
      end += std::chrono::seconds(1);
      if (!(start < end)) continue;
      w = {start, end};
    }
    out[r.chat_ref].push_back(w);
  }
  return out;
}

CutoffMap mac_checkpoint_bounds(const std::vector<upload::IMessageSyncStateCheckpoint>& checkpoints,
                                platform::TimeZone zone) {
  CutoffMap out;
  for (const auto& c : checkpoints) {
    if (!c.synced_through) continue;
    UtcTime cut = *c.synced_through;
    if (auto wc = wall_clock_reading(cut, zone)) cut = std::min(cut, *wc);
    out[c.chat_id] = cut;
  }
  return out;
}

namespace {
bool inside_any(const std::vector<Window>& windows, UtcTime t) {
  return std::any_of(windows.begin(), windows.end(),
                     [&](const Window& w) { return w.first <= t && t < w.second; });
}
}  // namespace

bool mac_should_upload(const CoverageWindows& windows, const CutoffMap& cutoffs,
                       const std::string& chat, UtcTime t) {
  if (auto it = windows.find(chat); it != windows.end() && !it->second.empty())
    return !inside_any(it->second, t);
  if (auto it = cutoffs.find(chat); it != cutoffs.end()) return it->second < t;
  return true;
}

bool mac_keep_message(const parse::MessageDto& m, const std::string& key,
                      const MacFilterContext& ctx) {
  if (ctx.refill_ids->count(m.rowid)) return true;
  if (ctx.mac_cursor > 0 && m.rowid > ctx.mac_cursor) return true;
  return mac_should_upload(*ctx.windows, *ctx.cutoffs, key, UtcTime(m.date));
}

namespace {
bool inside_complete_window(const CursorFilterContext& ctx, const std::string& key, UtcTime t) {
  auto w = ctx.windows->find(key);
  return w != ctx.windows->end() && inside_any(w->second, t);
}
}  // namespace

bool forward_cursor_keep(const parse::MessageDto& m, const std::string& key,
                         const CursorFilterContext& ctx) {
  if (ctx.refill_ids->count(m.rowid)) return true;
  auto c = ctx.cursors->find(key);
  if (c == ctx.cursors->end()) return true;
  const UtcTime t(m.date);
  if (c->second <= 999'999'999) return m.rowid > c->second || !inside_complete_window(ctx, key, t);
  if (!ctx.ledger_blind) return true;
  if (m.chat_id && ctx.mac_chat_ids->count(*m.chat_id)) return true;
  return !inside_complete_window(ctx, key, t);
}

std::vector<UtcTime> mac_history_floor(UtcTime window_start,
                                       const std::vector<upload::IMessageSyncRangeEntry>& ranges,
                                       const parse::ParseResult& parse) {
  constexpr auto kDay = std::chrono::seconds(86'400);
  std::map<std::string, UtcTime> server_earliest;
  for (const auto& r : ranges) {
    auto from = plain(r.covered_from);
    if (!from) continue;
    auto [it, fresh] = server_earliest.emplace(r.chat_ref, *from);
    if (!fresh) it->second = std::min(it->second, *from);
  }
  std::unordered_map<std::int64_t, const std::string*> chats;
  for (const auto& c : parse.chats) chats[c.rowid] = &c.chat_identifier;
  std::map<std::string, UtcTime> local_earliest;
  for (const auto& m : parse.messages) {
    if (!m.chat_id) continue;
    auto c = chats.find(*m.chat_id);
    if (c == chats.end()) continue;
    const UtcTime t(m.date);
    auto [it, fresh] = local_earliest.emplace(*c->second, t);
    if (!fresh) it->second = std::min(it->second, t);
  }
  std::vector<UtcTime> floors;
  for (const auto& [chat, local] : local_earliest) {
    if (!(local > window_start + kDay)) continue;
    auto s = server_earliest.find(chat);
    if (s == server_earliest.end() || !(s->second < local - kDay)) continue;
    floors.push_back(local);
  }
  return floors;
}

}  // namespace qm::orchestrator
