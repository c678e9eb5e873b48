// Crash safety: a forward sync of iMessage, WhatsApp and the photos killed at a seeded
// instant or at a chosen request, restarted on the same home and asked again, ends as a
// clean run does: every message, file and photo held once, the same checkpoints, nothing left to
// retry, no copy left behind, and a further run sends nothing.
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
// while the stand-in holds one request of a source (the first store, the first or last
// media batch, the first chat completion; the photos' first, second or last batch or
// their handshake), or the run record's push.
enum class Batch { First, Second, Last };
struct KillPoint {
  const char* name;
  const char* endpoint;  // none: a seeded instant
  Batch batch = Batch::First;
  const char* method = nullptr;
};
// Ordered so that any five trials in a row kill each source at least once: the two
// points of no source lie seven apart, the others take turns by source.
constexpr KillPoint kKillPoints[] = {
    {"a seeded instant", nullptr},
    {"the first iMessage store", "imessages/store"},
    {"the first WhatsApp store", "whatsapp/store"},
    {"the photos' handshake", "gallery/upload"},
    {"the first iMessage media batch", "imessages/media_upload"},
    {"the first WhatsApp media batch", "whatsapp/media_upload"},
    {"the first photo batch", "gallery/upload_with_status"},
    {"the run record's push", "sync-runs", Batch::First, "POST"},
    {"the last iMessage media batch", "imessages/media_upload", Batch::Last},
    {"the last WhatsApp media batch", "whatsapp/media_upload", Batch::Last},
    {"the second photo batch", "gallery/upload_with_status", Batch::Second},
    {"the first iMessage chat completion", "imessages/chats/sync-complete"},
    {"the first WhatsApp chat completion", "whatsapp/chats/sync-complete"},
    {"the last photo batch", "gallery/upload_with_status", Batch::Last},
};

struct Reference {
  Held held;
  Rows checkpoints;
  fs::path cache_db;
  std::set<std::string> photo_cache;
  std::chrono::milliseconds duration{0};
  std::map<std::string, std::size_t> requests;  // endpoint -> requests of the clean run
};

class CrashSafety : public ProofTest {
 protected:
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
    if (!m) {
      ADD_FAILURE() << "no private D-Bus session with a keyring";
      return ref;
    }
    service().admin("DELETE", "requests");
    const auto started = std::chrono::steady_clock::now();
    auto r = m->sync(fx.backup);
    ref.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    for (const char* source : {"imessage", "whatsapp", "gallery"})
      EXPECT_EQ(r.body[source]["success"], true) << source << ": " << r.body.dump();
    for (const auto& k : kKillPoints)
      if (k.endpoint != nullptr) ref.requests[k.endpoint] = service().count_requests(k.endpoint);
    // Each trial ends with a run that finds nothing new (the photos' checkpoint counts the
    // photos of the latest run), so the clean run does too.
    expect_nothing_resent(*m, fx);
    await_pushes(*m);
    EXPECT_EQ(m->program().stop(), 0);
    ref.held = held(user);
    ref.checkpoints = checkpoints(m->cache_db());
    ref.cache_db = m->cache_db();
    ref.photo_cache = files_under(m->gallery_cache_dir());
    // The clean run itself is measured against the backup, so the trials are too.
    expect_backup_held(ref.held, fx);
    return ref;
  }
};

TEST_F(CrashSafety, AKilledForwardSyncResumesToTheCleanRunsEnd) {
  const ProofScale scale = proof_scale();
  const std::uint64_t seed = proof_seed();
  SCOPED_TRACE(seed_note(seed));
  const Fixture fx = make_fixture(
      dir / "gen", {scale.crash_messages, scale.crash_wa_messages, scale.crash_photos}, seed);
  ASSERT_FALSE(fx.messages.empty());
  ASSERT_FALSE(fx.media.empty());
  ASSERT_FALSE(fx.wa_media.empty());
  ASSERT_FALSE(fx.photos.empty());
  const Reference ref = reference_run(fx);
  ASSERT_FALSE(HasFailure()) << "the clean reference run failed";
  for (const auto& [endpoint, n] : ref.requests)
    ASSERT_GT(n, 0u) << "the clean run sent no " << endpoint;
  ASSERT_GE(ref.requests.at("gallery/upload_with_status"), 3u) << "too few photos for the trials";

  SeededStream rng(seed);
  const std::size_t first_kind = rng.below(std::size(kKillPoints));
  for (int trial = 0; trial < scale.crash_trials; ++trial) {
    const KillPoint& at = kKillPoints[(first_kind + trial) % std::size(kKillPoints)];
    const bool handled = rng.below(2) == 1;
    const auto instant = std::chrono::milliseconds(
        rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(ref.duration.count(), 1))));
    SCOPED_TRACE("trial " + std::to_string(trial) + ": killed at " + at.name +
                 (at.endpoint == nullptr ? " (" + std::to_string(instant.count()) + " ms)"
                  : handled              ? " after it was handled"
                                         : " before it was handled"));
    service().admin("DELETE", "script");
    const std::string gate = "kill-" + std::to_string(trial);
    if (at.endpoint != nullptr) {
      const std::size_t n = at.batch == Batch::First    ? 1
                            : at.batch == Batch::Second ? 2
                                                        : ref.requests.at(at.endpoint);
      hold_request(gate, at.endpoint, n, handled,
                   at.method ? std::optional<std::string>(at.method) : std::nullopt);
    }

    std::string user;
    auto m = fresh("trial" + std::to_string(trial), user);
    ASSERT_TRUE(m) << "no private D-Bus session with a keyring";
    auto killed = std::async(std::launch::async, [&] { return m->sync(fx.backup); });
    if (at.endpoint == nullptr) {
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
    for (const char* source : {"imessage", "whatsapp", "gallery"})
      ASSERT_EQ(again.body[source]["success"], true) << source << ": " << again.body.dump() << "\n"
                                                     << m->tail();
    expect_nothing_resent(*m, fx);
    await_pushes(*m);
    EXPECT_EQ(m->program().stop(), 0);
    expect_complete(*m, user, fx, ref.held, ref.checkpoints, ref.cache_db, ref.photo_cache);
    if (HasFailure()) break;  // one failing trial tells its story; more only repeat it
  }
}

// A WhatsApp backfill killed once a batch's messages are stored, while that batch's media
// is on its way (the service never takes it): no retry row names those media, the
// service's cursor covers their messages and the next backfill reads below them. After a
// restart, a forward sync and a backfill to their ends leave every medium held.
TEST_F(CrashSafety, AWhatsAppBackfillKilledBetweenItsStoreAndItsMediaLosesNoMedium) {
  const std::uint64_t seed = proof_seed();
  SCOPED_TRACE(seed_note(seed));
  const Fixture fx = make_fixture(dir / "gen", {40, 300, 4}, seed);
  ASSERT_FALSE(fx.wa_media.empty());
  std::string user;
  auto m = fresh("wa-backfill", user);
  ASSERT_TRUE(m) << "no private D-Bus session with a keyring";
  auto sync = [&](const char* mode) {
    return m->program().call("sync_all_sources",
                             {{"backupPath", fx.backup.string()},
                              {"selection", {{"imessage", false}, {"whatsapp", true}}},
                              {"mode", mode}},
                             std::chrono::minutes(30));
  };
  hold_request("wa-media", "whatsapp/media_upload", 1, false);
  auto killed = std::async(std::launch::async, [&] { return sync("backfill"); });
  ASSERT_TRUE(test::eventually([&] {
    return gate_waiting("wa-media") ||
           killed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_TRUE(gate_waiting("wa-media")) << "the backfill sent no media";
  ASSERT_FALSE(held(user).wa_chats.empty()) << "the backfill's first batch is not stored";
  m->program().kill_now();
  killed.get();
  service().admin("POST", "gates/wa-media/open");
  ASSERT_TRUE(test::eventually([&] { return !gate_waiting("wa-media"); }));
  service().admin("DELETE", "script");

  ASSERT_TRUE(m->program().restart()) << test::read_file(m->stderr_file());
  for (const char* mode : {"forward", "backfill"}) {
    const auto r = sync(mode);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body["whatsapp"]["success"], true) << mode << ": " << r.body.dump() << m->tail();
  }
  std::set<WaKey> files;
  for (const auto& [key, sha] : held(user).wa_media) files.insert(key);
  EXPECT_EQ(files, fx.wa_media) << "WhatsApp media held differ from the backup's";
}

}  // namespace
}  // namespace qm::proof
