// Fault soak: a forward sync of iMessage, WhatsApp and the photos against a service that answers 15
// % of requests with a 5xx, 5 % with 429, drops 2 % and expires the token of 1 %, repeated as the
// interface does until every source succeeds with nothing left to retry. It must end exactly as a
// clean run, keep the session, and retry by the rules (read from the request log).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "proof/proof_machine.h"
#include "support/service_fixture.h"

namespace qm::proof {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How often the interface repeats a run that did not finish.
constexpr int kMaxRuns = 6;

std::string identity(const json& e) {
  return e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
         e["query"].dump() + " " +
         (e["body_digest"].is_string() ? e["body_digest"].get<std::string>() : "");
}

double answered(const json& e) {
  return e["answered_at"].is_number() ? e["answered_at"].get<double>() : e["time"].get<double>();
}

bool is_media_batch(const json& e) {
  return e["endpoint"] == "imessages/media_upload" || e["endpoint"] == "whatsapp/media_upload";
}

bool failed(const json& e) {
  return e["dropped"].get<bool>() || !e["status"].is_number() || e["status"].get<int>() >= 400;
}

// Start times of the media retry drain passes, by the endpoint their batches go to.
using DrainPasses = std::map<std::string, std::vector<double>>;

// Whether a drain pass of the batch's source began between a failed send's answer and
// the next send (log time stamps carry milliseconds).
bool drain_pass_between(const DrainPasses& passes, const json& prev, const json& next) {
  const auto it = passes.find(prev["endpoint"].get<std::string>());
  if (it == passes.end()) return false;
  const double from = answered(prev) - 0.002;
  const double to = next["time"].get<double>() + 0.002;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](double t) { return t >= from && t <= to; });
}

// Checks the retry rules on the requests of one run (log entries in arrival order).
void check_run(const std::vector<json>& run, int index, const DrainPasses& passes) {
  SCOPED_TRACE("run " + std::to_string(index + 1));
  std::map<std::string, std::vector<const json*>> same;
  for (const auto& e : run) same[identity(e)].push_back(&e);
  for (const auto& [id, tries] : same) {
    // Attempts of one call: each retry follows a failed attempt.
    std::size_t streak = 1;
    std::size_t resent = 0;
    for (std::size_t i = 1; i < tries.size(); ++i) {
      const json& prev = *tries[i - 1];
      const json& next = *tries[i];
      if (!failed(prev)) {
        streak = 1;
        continue;
      }
      // libcurl sends a request again at once when a reused connection dies before any
      // answer, up to 5 times, each time on the next connection of its pool (which may be
      // a reused one too): one attempt of the policy, sent up to six times.
      if (prev["dropped"] == true && next["time"].get<double>() - answered(prev) < 0.2) {
        ++resent;
        EXPECT_LE(resent, 5u) << "sent more than six times without a wait: " << id;
        continue;
      }
      resent = 0;
      if (is_media_batch(prev)) {
        // A media batch is sent once, and once more right after a forced token refresh
        // when it was refused as unauthorized; its files go again only in a pass of the
        // retry drain, which is a call of its own.
        if (drain_pass_between(passes, prev, next)) {
          streak = 1;
          continue;
        }
        ++streak;
        EXPECT_TRUE(prev["status"] == 401 && streak <= 2)
            << "a media batch sent again outside a drain pass after " << prev.dump() << ": " << id;
        continue;
      }
      ++streak;
      EXPECT_LE(streak, 4u) << "more than 4 attempts of " << id;
      const bool after_401 = prev["status"] == 401;
      if (after_401) continue;  // sent again right after a refresh
      // A run record whose push failed stays in the outbox, and the flush that follows
      // every push sends it again at once.
      if (prev["endpoint"] == "sync-runs" && prev["method"] == "POST") continue;
      if (prev["endpoint"] == "gallery/upload_with_status") {
        // A photo batch is tried again 20 s after a failure.
        EXPECT_GE(next["time"].get<double>() - answered(prev), 20.0 * 0.99)
            << "a photo batch sent again too soon: " << id;
        continue;
      }
      // Waits of 500, 1000, 2000 ms before the second, third and fourth attempt.
      const double want = 0.5 * static_cast<double>(1u << std::min<std::size_t>(streak - 2, 2));
      EXPECT_GE(next["time"].get<double>() - answered(prev), want * 0.99)
          << "attempt " << streak << " of " << id << " came too soon after " << prev.dump();
    }
  }

  // At most five media batches of a source at once, one photo batch at a time; one
  // refresh at a time, none within 10 s of a failed one.
  for (const auto& [endpoint, limit] :
       std::map<std::string, int>{{"imessages/media_upload", 5},
                                  {"whatsapp/media_upload", 5},
                                  {"gallery/upload_with_status", 1}}) {
    std::vector<std::pair<double, int>> edges;
    for (const auto& e : run) {
      if (e["endpoint"] != endpoint) continue;
      edges.push_back({e["time"].get<double>(), 1});
      edges.push_back({answered(e), -1});
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    int open = 0, most = 0;
    for (const auto& [t, d] : edges) most = std::max(most, open += d);
    EXPECT_LE(most, limit) << endpoint << " batches at once";
  }
  std::vector<const json*> refreshes;
  for (const auto& e : run)
    if (e["endpoint"] == "v2/users/refresh") refreshes.push_back(&e);
  for (std::size_t i = 1; i < refreshes.size(); ++i) {
    const json& prev = *refreshes[i - 1];
    const json& next = *refreshes[i];
    EXPECT_GE(next["time"].get<double>(), answered(prev)) << "two refreshes at once";
    // A refresh dropped before any answer on a reused connection is sent again at once by
    // libcurl itself: one refresh of the program's, not a second one after a failure.
    const bool resent_by_libcurl =
        prev["dropped"] == true && next["time"].get<double>() - answered(prev) < 0.2;
    if (failed(prev) && !resent_by_libcurl) {
      EXPECT_GE(next["time"].get<double>() - answered(prev), 10.0 * 0.99)
          << "a refresh within 10 s of a failed one";
    }
  }
}

// Seconds since the epoch of a log line's time stamp ("2026-01-02 03:04:05.678 +00:00";
// the program runs in UTC); none for a line without one.
std::optional<double> line_time(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// The number after "name=" in a log line, -1 when it has none.
long field_number(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + name.size() + 2, nullptr, 10);
}

// When each retry drain pass of the media queues began, from the program's log.
DrainPasses drain_pass_starts(const std::vector<std::string>& lines) {
  const std::pair<const char*, const char*> kinds[] = {
      {"imessages/media_upload", "iMessage media_upload: retrying previously-failed attachments"},
      {"whatsapp/media_upload", "WhatsApp media_upload: retrying previously-failed media items"},
  };
  DrainPasses passes;
  for (const std::string& line : lines)
    for (const auto& [endpoint, text] : kinds)
      if (line.find(text) != std::string::npos)
        if (const auto t = line_time(line)) passes[endpoint].push_back(*t);
  return passes;
}

// Checks the retry drains of the media queues from the program's log: a drain's first
// pass goes at once, the later ones after waits of 3, 6, 12, 24, then 30 s, and no wait
// is begun that would end more than 120 s after the drain began; a batch failure never
// counts as a try of its files, so no pass ever loads a row whose retry count is above
// 0. Answers the number of passes seen per source ("imessage", "whatsapp").
//
// The budget is checked on what the drain decided, not on when the next pass was
// logged (a loaded machine wakes a sleeping thread late, which the program cannot
// help): a wait is taken only when the time since the drain began plus the wait fits
// the budget, and that time is at least the span from the first pass's line to the
// previous pass's summary (the drain began before the one, and decides after the
// other).
std::map<std::string, std::size_t> check_drains(const std::vector<std::string>& lines) {
  struct Texts {
    const char* source;
    const char* pass;
    const char* summary;
    const char* budget;
  };
  const Texts kinds[] = {
      {"imessage", "iMessage media_upload: retrying previously-failed attachments",
       "iMessage media_upload: retry pass complete", "imsg retry drain: budget spent"},
      {"whatsapp", "WhatsApp media_upload: retrying previously-failed media items",
       "WhatsApp media_upload: retry pass complete", "wa retry drain: budget spent"},
  };
  std::map<std::string, std::size_t> passes_seen;
  for (const Texts& k : kinds) {
    std::vector<double> passes;  // start of each pass of the current drain
    // When the current drain's latest pass was summed up (NaN before its first).
    double summary = std::nan("");
    auto close = [&] {
      passes.clear();
      summary = std::nan("");
    };
    for (const std::string& line : lines) {
      // A run's end, or the program's start, ends any drain.
      if (line.find("run-history: run recorded locally") != std::string::npos ||
          line.find(k.budget) != std::string::npos) {
        close();
        continue;
      }
      if (line.find(k.summary) != std::string::npos) {
        EXPECT_EQ(field_number(line, "max_retry_count"), 0)
            << "a queued file counted a try it did not have: " << line;
        summary = line_time(line).value_or(std::nan(""));
        if (field_number(line, "still_failed") == 0) close();
        continue;
      }
      if (line.find(k.pass) == std::string::npos) continue;
      const auto t = line_time(line);
      if (!t) {
        ADD_FAILURE() << "no time stamp: " << line;
        continue;
      }
      ++passes_seen[k.source];
      passes.push_back(*t);
      const std::size_t n = passes.size();
      if (n < 2) continue;
      const double want =
          std::min(3.0 * static_cast<double>(1u << std::min<std::size_t>(n - 2, 4)), 30.0);
      // Time stamps carry milliseconds.
      EXPECT_GE(passes[n - 1] - passes[n - 2], want - 0.002)
          << k.source << " drain pass " << n << " waited less than " << want << " s: " << line;
      if (std::isnan(summary)) {
        ADD_FAILURE() << k.source << " drain pass " << n << " without a summary before it";
        continue;
      }
      EXPECT_LE(summary - passes[0] + want, 120.0 + 0.002)
          << k.source << " drain pass " << n << " waited past the 120 s budget: " << line;
    }
  }
  return passes_seen;
}

// The program asks for no new token within 10 s of a refresh that failed; a run that
// needs one meanwhile ends at once with this text in its sources' errors.
bool refused_while_refresh_waits(const json& body) {
  for (const char* source : {"imessage", "whatsapp", "gallery"}) {
    const json& e = body[source]["error"];
    if (e.is_string() &&
        e.get<std::string>().find("token refresh backing off") != std::string::npos)
      return true;
  }
  return false;
}

// Returns once 10 s have passed since the service answered the latest refresh that
// failed: from then on the program asks for a token again.
void await_refresh_allowed(test::ServiceStandin& service) {
  const json refreshes = service.requests("v2/users/refresh");
  double failed_at = 0;
  for (const json& e : refreshes)
    if (failed(e)) failed_at = std::max(failed_at, answered(e));
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(failed_at + 10.0))));
}

using FaultSoak = ProofTest;

TEST_F(FaultSoak, ASyncAgainstAFaultyServiceEndsAsACleanRun) {
  const ProofScale scale = proof_scale();
  const std::uint64_t first_seed = proof_seed();
  for (int k = 0; k < scale.soak_seeds; ++k) {
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(k);
    SCOPED_TRACE(seed_note(seed));
    service().reset();
    const Fixture fx =
        make_fixture(dir / ("gen" + std::to_string(k)),
                     {scale.soak_messages, scale.soak_wa_messages, scale.soak_photos}, seed);
    ASSERT_FALSE(fx.messages.empty());
    const std::string label = "soak" + std::to_string(k);
    const std::string user =
        service().seed_user(label + "@example.com", "pw-soak")["id"].get<std::string>();
    Machine m(dir / label, api_base());
    if (!m.has_keyring()) GTEST_SKIP() << "no private D-Bus session with a keyring";
    ASSERT_TRUE(m.start()) << test::read_file(m.stderr_file());
    ASSERT_EQ(m.login(label + "@example.com", "pw-soak"), 200);
    auto events = m.program().events();
    ASSERT_TRUE(events);

    service().admin("DELETE", "requests");
    // A small backup sends about one media batch per source, and a drain follows only a
    // failed batch: the first two sends of each source's batches are refused, so every
    // soak drains (the second refusal usually meets the drain's first pass, whose wait
    // before the next pass is then checked too).
    for (const char* endpoint : {"imessages/media_upload", "whatsapp/media_upload"})
      service().script(
          endpoint,
          json::array(
              {{{"status", 503}, {"body", {{"detail", "Service Unavailable"}}}, {"times", 2}}}));
    service().admin("POST", "faults",
                    json{{"seed", seed},
                         {"rates", {{"5xx", 0.15}, {"429", 0.05}, {"drop", 0.02}, {"401", 0.01}}}});
    std::vector<std::size_t> starts;
    bool done = false;
    test::BridgeAnswer last;
    int refused = 0;
    for (int run = 0; run < kMaxRuns && !done;) {
      starts.push_back(service().requests().size());
      last = m.sync(fx.backup);
      ASSERT_EQ(last.status, 200) << last.body.dump();
      // Faults fail whole batches, which never count as a try of their files.
      for (const std::string table : {"failed_attachments", "wa_failed_media"}) {
        if (query(m.cache_db(), "SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                                    "'") == Rows{{"1"}}) {
          EXPECT_EQ(query(m.cache_db(), "SELECT coalesce(max(retry_count), 0) FROM " + table),
                    Rows{{"0"}})
              << table << " after run " << run + 1;
        }
      }
      done = true;
      for (const char* source : {"imessage", "whatsapp", "gallery"}) {
        const json& r = last.body[source];
        done = done && r["success"] == true && r["mediaPendingRetry"] == 0;
      }
      // A run that needed a token while the program still waited out a failed refresh
      // ended at once: it is no repeat of the interface's, and the next run waits until
      // the program may refresh again.
      if (!done && refused_while_refresh_waits(last.body) && refused++ < kMaxRuns) {
        await_refresh_allowed(service());
        continue;
      }
      ++run;
    }
    const json faults = service().admin("GET", "faults");
    service().admin("DELETE", "faults");
    ASSERT_TRUE(done) << "not finished after " << kMaxRuns << " runs: " << last.body.dump() << "\n"
                      << m.tail();
    EXPECT_GT(faults["counts"]["5xx"].get<int>(), 0) << faults.dump();

    const json log = service().requests();
    starts.push_back(log.size());
    const DrainPasses passes = drain_pass_starts(m.log_lines());
    for (std::size_t r = 0; r + 1 < starts.size(); ++r)
      check_run(std::vector<json>(log.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                                  log.begin() + static_cast<std::ptrdiff_t>(starts[r + 1])),
                static_cast<int>(r), passes);
    EXPECT_TRUE(events->payloads("auth://session-expired").empty()) << "the session was lost";
    const auto drain_passes = check_drains(m.log_lines());
    for (const auto& [source, has_media] :
         {std::pair<std::string, bool>{"imessage", !fx.media.empty()},
          std::pair<std::string, bool>{"whatsapp", !fx.wa_media.empty()}}) {
      const std::size_t n = drain_passes.count(source) ? drain_passes.at(source) : 0;
      RecordProperty(source + "_drain_passes_seed_" + std::to_string(seed), static_cast<int>(n));
      if (has_media) {
        EXPECT_GT(n, 0u) << "no " << source << " retry drain ran, so its rules went unchecked";
      }
    }
    events.reset();

    // A restart without faults pushes what waits; nothing is sent again. The one
    // exception: a WhatsApp window whose closing or completions a fault refused stays
    // marked unfinished, and the next run sends that window again to show it held (the
    // service keeps one copy) and closes it. That run must clear the mark; the run after
    // it sends nothing.
    ASSERT_TRUE(m.program().restart()) << test::read_file(m.stderr_file());
    const auto wa_unfinished = [&] {
      return query(m.cache_db(),
                   "SELECT count(*) FROM sqlite_master WHERE name = 'wa_forward_unfinished'") ==
                 Rows{{"1"}} &&
             query(m.cache_db(), "SELECT count(*) FROM wa_forward_unfinished") == Rows{{"1"}};
    };
    if (wa_unfinished()) {
      const test::BridgeAnswer settle = m.sync(fx.backup);
      ASSERT_EQ(settle.status, 200) << settle.body.dump();
      ASSERT_EQ(settle.body["whatsapp"]["success"], true) << settle.body.dump();
      ASSERT_FALSE(wa_unfinished()) << "a clean run left the WhatsApp window unfinished";
    }
    expect_nothing_resent(m, fx);
    await_pushes(m);
    EXPECT_EQ(m.program().stop(), 0);

    const Held h = held(user);
    std::set<std::int64_t> all;
    for (const auto& [chat, ids] : h.chats)
      for (std::int64_t id : ids)
        EXPECT_TRUE(all.insert(id).second) << "message " << id << " in two chats";
    expect_backup_held(h, fx);
    for (const auto& s : h.range_status) EXPECT_NE(s, "in_progress");
    for (const auto& s : h.wa_range_status) EXPECT_NE(s, "in_progress");
    EXPECT_EQ(query(m.cache_db(), "PRAGMA integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(query(m.cache_db(), "SELECT count(*) FROM failed_attachments"), Rows{{"0"}});
    EXPECT_EQ(query(m.cache_db(), "SELECT count(*) FROM wa_failed_media"), Rows{{"0"}});
    EXPECT_EQ(query(m.cache_db(), "SELECT count(*) FROM gallery_failed_media"), Rows{{"0"}});
    EXPECT_FALSE(fs::exists(m.staging_dir()));
    EXPECT_EQ(files_under(m.wa_staging_dir()), std::set<std::string>());
    EXPECT_EQ(files_under(m.retry_media_dir()), std::set<std::string>());
    const std::set<std::string> runs(h.run_ids.begin(), h.run_ids.end());
    EXPECT_EQ(runs.size(), h.run_ids.size()) << "a run record is held twice";
    // Every run the program recorded (a run whose profile fetch failed on a fresh
    // sign-in has no account to belong to) is held, once.
    std::set<std::string> recorded;
    const std::string mark = "run-history: run recorded locally run_id=\"";
    for (const auto& line : m.log_lines())
      if (auto at = line.find(mark); at != std::string::npos)
        recorded.insert(line.substr(at + mark.size(), 36));
    EXPECT_FALSE(recorded.empty());
    EXPECT_EQ(runs, recorded);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qm::proof
