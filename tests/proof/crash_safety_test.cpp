// Crash safety: a forward sync killed at a seeded instant or at a chosen request,
// restarted on the same home and asked again, ends as a clean run does: every message
// and file held once, the same checkpoints, nothing left to retry, no copy left behind,
// and a further run sends nothing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proof/proof_machine.h"
#include "support/service_fixture.h"

namespace qm::proof {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where a trial kills the program: at a seeded instant of a clean run's duration, or
// while the stand-in holds one request (the first store, the first or last media
// batch, the first chat completion, the run record's push).
enum class KillAt { Instant, FirstStore, FirstMedia, LastMedia, ChatComplete, RunPush };
constexpr KillAt kKillPoints[] = {KillAt::Instant,   KillAt::FirstStore,   KillAt::FirstMedia,
                                  KillAt::LastMedia, KillAt::ChatComplete, KillAt::RunPush};

const char* name(KillAt k) {
  switch (k) {
    case KillAt::Instant:
      return "a seeded instant";
    case KillAt::FirstStore:
      return "the first store";
    case KillAt::FirstMedia:
      return "the first media batch";
    case KillAt::LastMedia:
      return "the last media batch";
    case KillAt::ChatComplete:
      return "the first chat completion";
    case KillAt::RunPush:
      return "the run record's push";
  }
  return "?";
}

struct Reference {
  Held held;
  Rows checkpoints;
  std::chrono::milliseconds duration{0};
  std::size_t media_batches = 0;
};

class CrashSafety : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    if (!test::fixture_generator_available()) GTEST_SKIP() << "no python3 with sqlite3";
  }

  // A fresh machine and account, signed in.
  std::unique_ptr<Machine> fresh(const std::string& label, std::string& user) {
    const std::string email = label + "@example.com";
    user = service().seed_user(email, "pw-" + label)["id"].get<std::string>();
    auto m = std::make_unique<Machine>(dir / label, api_base());
    if (!m->has_keyring()) return nullptr;
    EXPECT_TRUE(m->start()) << test::read_file(m->stderr_file());
    EXPECT_EQ(m->login(email, "pw-" + label), 200);
    return m;
  }

  Reference reference_run(const Fixture& fx) {
    Reference ref;
    std::string user;
    auto m = fresh("reference", user);
    if (!m) return ref;
    service().admin("DELETE", "requests");
    const auto started = std::chrono::steady_clock::now();
    auto r = m->sync(fx.backup);
    ref.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["imessage"]["success"], true) << r.body.dump();
    ref.media_batches = service().count_requests("imessages/media_upload");
    await_pushes(*m);
    EXPECT_EQ(m->program().stop(), 0);
    ref.held = held(user);
    ref.checkpoints = checkpoints(m->cache_db());
    // The clean run itself is measured against the backup, so the trials are too.
    std::set<std::int64_t> all;
    for (const auto& [chat, ids] : ref.held.chats) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all, fx.messages) << "the clean run does not store the backup's messages";
    EXPECT_EQ(ref.held.media, fx.media) << "the clean run does not store the backup's files";
    return ref;
  }

  test::TempDir dir;
};

// Holds the `n`-th request to `endpoint` (from 1) at the gate `gate` (a gate stays open
// once opened, so each trial has its own); when `handled` the stand-in handles it once
// the gate opens, else it drops it.
void hold_request(const std::string& gate, const std::string& endpoint, std::size_t n, bool handled,
                  const std::optional<std::string>& method = std::nullopt) {
  json script = json::array();
  if (n > 1) script.push_back({{"action", "pass"}, {"times", n - 1}});
  json hold = {{"hold", gate}};
  if (!handled) hold["action"] = "drop";
  script.push_back(hold);
  test::ServiceStandin::instance().script(endpoint, script, method);
}

bool gate_waiting(const std::string& gate) {
  const json g = test::ServiceStandin::instance().admin("GET", "gates")["gates"];
  return g.contains(gate) && g[gate]["waiting"].get<int>() > 0;
}

TEST_F(CrashSafety, AKilledForwardSyncResumesToTheCleanRunsEnd) {
  const ProofScale scale = proof_scale();
  const std::uint64_t seed = proof_seed();
  SCOPED_TRACE(seed_note(seed));
  const Fixture fx = make_fixture(dir / "gen", scale.crash_messages, seed);
  ASSERT_FALSE(fx.messages.empty());
  ASSERT_FALSE(fx.media.empty());
  const Reference ref = reference_run(fx);
  ASSERT_FALSE(HasFailure()) << "the clean reference run failed";
  ASSERT_GT(ref.media_batches, 0u);

  SeededStream rng(seed);
  const std::size_t first_kind = rng.below(std::size(kKillPoints));
  for (int trial = 0; trial < scale.crash_trials; ++trial) {
    const KillAt at = kKillPoints[(first_kind + trial) % std::size(kKillPoints)];
    const bool handled = rng.below(2) == 1;
    const auto instant = std::chrono::milliseconds(
        rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(ref.duration.count(), 1))));
    SCOPED_TRACE("trial " + std::to_string(trial) + ": killed at " + name(at) +
                 (at == KillAt::Instant ? " (" + std::to_string(instant.count()) + " ms)"
                  : handled             ? " after it was handled"
                                        : " before it was handled"));
    service().admin("DELETE", "script");
    const std::string gate = "kill-" + std::to_string(trial);
    switch (at) {
      case KillAt::Instant:
        break;
      case KillAt::FirstStore:
        hold_request(gate, "imessages/store", 1, handled);
        break;
      case KillAt::FirstMedia:
        hold_request(gate, "imessages/media_upload", 1, handled);
        break;
      case KillAt::LastMedia:
        hold_request(gate, "imessages/media_upload", ref.media_batches, handled);
        break;
      case KillAt::ChatComplete:
        hold_request(gate, "imessages/chats/sync-complete", 1, handled);
        break;
      case KillAt::RunPush:
        hold_request(gate, "sync-runs", 1, handled, "POST");
        break;
    }

    std::string user;
    auto m = fresh("trial" + std::to_string(trial), user);
    ASSERT_TRUE(m) << "no private D-Bus session with a keyring";
    auto killed = std::async(std::launch::async, [&] { return m->sync(fx.backup); });
    if (at == KillAt::Instant) {
      killed.wait_for(instant);
    } else {
      ASSERT_TRUE(test::eventually([&] {
        return gate_waiting(gate) ||
               killed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
      ASSERT_TRUE(gate_waiting(gate))
          << "the run ended without reaching the kill point: " << killed.get().body.dump();
    }
    m->program().kill_now();
    killed.get();
    // The held request is handled or dropped now, with nobody left to hear the answer.
    service().admin("POST", "gates/" + gate + "/open");
    ASSERT_TRUE(test::eventually([&] { return !gate_waiting(gate); }));
    service().admin("DELETE", "script");

    ASSERT_TRUE(m->program().restart()) << test::read_file(m->stderr_file());
    auto again = m->sync(fx.backup);
    ASSERT_EQ(again.status, 200) << again.body.dump();
    ASSERT_EQ(again.body["imessage"]["success"], true) << again.body.dump() << "\n" << m->tail();
    expect_nothing_resent(*m, fx);
    await_pushes(*m);
    EXPECT_EQ(m->program().stop(), 0);
    expect_complete(*m, user, fx, ref.held, ref.checkpoints);
    if (HasFailure()) break;  // one failing trial tells its story; more only repeat it
  }
}

}  // namespace
}  // namespace qm::proof
