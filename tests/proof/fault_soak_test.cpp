// Fault soak: a forward sync against a service that answers 15 % of requests with a
// 5xx, 5 % with 429, drops 2 % and expires the token of 1 %, repeated as the interface
// does until every source succeeds with nothing left to retry. It must end exactly as
// a clean run, keep the session, and retry by the rules (read from the request log).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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

bool failed(const json& e) {
  return e["dropped"].get<bool>() || !e["status"].is_number() || e["status"].get<int>() >= 400;
}

// Checks the retry rules on the requests of one run (log entries in arrival order).
void check_run(const std::vector<json>& run, int index) {
  SCOPED_TRACE("run " + std::to_string(index + 1));
  std::map<std::string, std::vector<const json*>> same;
  for (const auto& e : run) same[identity(e)].push_back(&e);
  for (const auto& [id, tries] : same) {
    // Attempts of one call: each retry follows a failed attempt.
    std::size_t streak = 1;
    bool resent = false;
    for (std::size_t i = 1; i < tries.size(); ++i) {
      const json& prev = *tries[i - 1];
      const json& next = *tries[i];
      if (!failed(prev)) {
        streak = 1;
        continue;
      }
      // libcurl sends a request once more, at once and on a fresh connection, when a
      // reused connection dies before any answer: one attempt of the policy, sent twice.
      if (prev["dropped"] == true && next["time"].get<double>() - answered(prev) < 0.2) {
        EXPECT_FALSE(resent) << "sent three times without a wait: " << id;
        resent = true;
        continue;
      }
      resent = false;
      ++streak;
      EXPECT_LE(streak, 4u) << "more than 4 attempts of " << id;
      const bool after_401 = prev["status"] == 401;
      if (after_401) continue;  // sent again right after a refresh
      if (prev["endpoint"] == "imessages/media_upload") {
        // A media batch is never retried by the policy; its files go again only in a
        // drain pass of the retry queue, which waits at least 3 s first.
        EXPECT_GE(next["time"].get<double>() - answered(prev), 3.0 * 0.99)
            << "a media batch sent again after a failure other than 401: " << id;
        continue;
      }
      // Waits of 500, 1000, 2000 ms before the second, third and fourth attempt.
      const double want = 0.5 * static_cast<double>(1u << std::min<std::size_t>(streak - 2, 2));
      EXPECT_GE(next["time"].get<double>() - answered(prev), want * 0.99)
          << "attempt " << streak << " of " << id << " came too soon after " << prev.dump();
    }
    if (!tries.empty() && (*tries[0])["endpoint"] == "imessages/media_upload") {
      // Sends of one batch (a drain pass, 3 s or more later, sends its files anew).
      std::size_t sends = 0;
      for (std::size_t i = 0; i < tries.size(); ++i) {
        const double gap =
            i == 0 ? 1e9 : (*tries[i])["time"].get<double>() - answered(*tries[i - 1]);
        if (gap >= 3.0 * 0.99) {
          sends = 1;
        } else if ((*tries[i - 1])["dropped"] != true || gap >= 0.2) {
          ++sends;
        }
        EXPECT_LE(sends, 2u) << "a media batch sent more than twice: " << id;
      }
    }
  }

  // At most five media batches at once; one refresh at a time, none within 10 s of a
  // failed one.
  std::vector<std::pair<double, int>> edges;
  std::vector<const json*> refreshes;
  for (const auto& e : run) {
    if (e["endpoint"] == "imessages/media_upload") {
      edges.push_back({e["time"].get<double>(), 1});
      edges.push_back({answered(e), -1});
    }
    if (e["endpoint"] == "v2/users/refresh") refreshes.push_back(&e);
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  int open = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, open += d);
  EXPECT_LE(most, 5) << "media batches at once";
  for (std::size_t i = 1; i < refreshes.size(); ++i) {
    const json& prev = *refreshes[i - 1];
    const json& next = *refreshes[i];
    EXPECT_GE(next["time"].get<double>(), answered(prev)) << "two refreshes at once";
    if (failed(prev)) {
      EXPECT_GE(next["time"].get<double>() - answered(prev), 10.0 * 0.99)
          << "a refresh within 10 s of a failed one";
    }
  }
}

class FaultSoak : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    if (!test::fixture_generator_available()) GTEST_SKIP() << "no python3 with sqlite3";
  }
  test::TempDir dir;
};

TEST_F(FaultSoak, ASyncAgainstAFaultyServiceEndsAsACleanRun) {
  const ProofScale scale = proof_scale();
  const std::uint64_t first_seed = proof_seed();
  for (int k = 0; k < scale.soak_seeds; ++k) {
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(k);
    SCOPED_TRACE(seed_note(seed));
    service().reset();
    const Fixture fx = make_fixture(dir / ("gen" + std::to_string(k)), scale.soak_messages, seed);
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
    service().admin("POST", "faults",
                    json{{"seed", seed},
                         {"rates", {{"5xx", 0.15}, {"429", 0.05}, {"drop", 0.02}, {"401", 0.01}}}});
    std::vector<std::size_t> starts;
    bool done = false;
    test::BridgeAnswer last;
    for (int run = 0; run < kMaxRuns && !done; ++run) {
      starts.push_back(service().requests().size());
      last = m.sync(fx.backup);
      ASSERT_EQ(last.status, 200) << last.body.dump();
      const json& im = last.body["imessage"];
      done = im["success"] == true && im["mediaPendingRetry"] == 0;
    }
    const json faults = service().admin("GET", "faults");
    service().admin("DELETE", "faults");
    ASSERT_TRUE(done) << "not finished after " << kMaxRuns << " runs: " << last.body.dump() << "\n"
                      << m.tail();
    EXPECT_GT(faults["counts"]["5xx"].get<int>(), 0) << faults.dump();

    const json log = service().requests();
    starts.push_back(log.size());
    for (std::size_t r = 0; r + 1 < starts.size(); ++r)
      check_run(std::vector<json>(log.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                                  log.begin() + static_cast<std::ptrdiff_t>(starts[r + 1])),
                static_cast<int>(r));
    EXPECT_TRUE(events->payloads("auth://session-expired").empty()) << "the session was lost";
    events.reset();

    // A restart without faults pushes what waits; nothing is sent again.
    ASSERT_TRUE(m.program().restart()) << test::read_file(m.stderr_file());
    expect_nothing_resent(m, fx);
    await_pushes(m);
    EXPECT_EQ(m.program().stop(), 0);

    const Held h = held(user);
    std::set<std::int64_t> all;
    for (const auto& [chat, ids] : h.chats)
      for (std::int64_t id : ids)
        EXPECT_TRUE(all.insert(id).second) << "message " << id << " in two chats";
    EXPECT_EQ(all, fx.messages);
    EXPECT_EQ(h.media, fx.media);
    for (const auto& s : h.range_status) EXPECT_NE(s, "in_progress");
    EXPECT_EQ(query(m.cache_db(), "PRAGMA integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(query(m.cache_db(), "SELECT count(*) FROM failed_attachments"), Rows{{"0"}});
    EXPECT_FALSE(fs::exists(m.staging_dir()));
    if (fs::exists(m.retry_media_dir())) {
      EXPECT_TRUE(fs::is_empty(m.retry_media_dir()));
    }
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
