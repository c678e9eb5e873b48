// The WhatsApp runs end to end: a generated backup, the service stand-in, a real cache
// database, a virtual clock for the retry waits.
#include "whatsapp/wa_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/recording_sink.h"
#include "support/test_env.h"
#include "upload/standin.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using RunJson = nlohmann::json;

class WaRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm::test::fixture_generator_available()) GTEST_SKIP() << "python3 with sqlite3 is needed";
  }
  qm::test::TempDir tmp;
  qm::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  qm::test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  qm::test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<qm::test::StandinTokens> tokens = std::make_shared<qm::test::StandinTokens>(s);
  std::shared_ptr<qm::test::RecordingSink> events = std::make_shared<qm::test::RecordingSink>();
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(std::chrono::system_clock::now());
  std::vector<bool> history_posts;

  WaRunContext ctx() {
    WaRunContext c;
    c.events = events;
    c.http = s.http();
    c.api_base = s.base();
    c.tokens = tokens;
    c.cache_db_path = (tmp.path() / "cache.db").string();
    c.user_id = uid;
    c.image_processing_enabled = false;
    c.update_sync_complete = [this](bool v) -> Result<void> {
      history_posts.push_back(v);
      return {};
    };
    c.clock = clock;
    c.jitter = std::make_shared<platform::FixedJitter>(0);
    return c;
  }
  RunJson generate(const std::string& args) {
    const fs::path out = tmp.path() / ("backup" + std::to_string(++backups_));
    return qm::test::generate_fixture(out, "--with-whatsapp --heic-source none " + args);
  }
  RunJson state() { return RunJson::parse(s.admin("GET", "__admin/state").dump())["users"][uid]; }
  std::size_t count(const std::string& endpoint) { return s.requests(endpoint).size(); }
  Result<WaRunResult> forward(const std::string& root,
                              std::optional<std::vector<std::string>> chats = std::nullopt) {
    platform::CancellationToken token;
    return run_whatsapp(ctx(), {}, root, chats, std::nullopt, std::nullopt, token);
  }
  int backups_ = 0;
};

// What a correct transformer makes of the generated store, per chat: message ids and
// the ids of messages whose media went up.
struct WantUpload {
  std::map<std::string, std::set<std::string>> messages;
  std::map<std::string, std::set<std::string>> media;
  std::size_t total = 0;
};
WantUpload want_upload(const RunJson& exp) {
  WantUpload e;
  for (const auto& c : exp["whatsapp"]["upload"]) {
    const std::string jid = c["chat_id"].get<std::string>();
    for (const auto& m : c["messages"]) {
      e.messages[jid].insert(m["message_id"].get<std::string>());
      ++e.total;
      if (!m["filename"].is_null()) e.media[jid].insert(m["message_id"].get<std::string>());
    }
  }
  return e;
}

TEST_F(WaRunTest, FirstForwardRunStoresEverythingOnceASecondSendsNothing) {
  const RunJson exp =
      generate("--seed 41 --messages 40 --wa-messages 300 --wa-chats 8 --wa-media 40");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_GT(want.total, 0u);

  auto r = forward(root);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->messages_uploaded, want.total);
  std::size_t media = 0;
  for (const auto& [jid, ids] : want.media) media += ids.size();
  EXPECT_EQ(r->media_uploaded, media);
  EXPECT_EQ(r->media_pending_retry, 0u);
  EXPECT_TRUE(r->oldest_message_at.has_value());

  RunJson st = state();
  RunJson& received = st["received"]["whatsapp"];
  for (const auto& [jid, ids] : want.messages) {
    SCOPED_TRACE(jid);
    RunJson& chat = st["whatsapp"]["chats"][jid];
    ASSERT_TRUE(chat.is_object());
    EXPECT_TRUE(chat["sync_complete"].get<bool>());
    std::set<std::string> got;
    for (const auto& m : chat["messages"]) got.insert(m["message_id"].get<std::string>());
    EXPECT_EQ(got, ids);
    for (const auto& id : ids) EXPECT_EQ(received["messages"][jid][id], 1) << id;
    for (const auto& id : want.media.count(jid) ? want.media.at(jid) : std::set<std::string>{})
      EXPECT_EQ(received["media"][jid][id], 1) << id;
  }
  // The run's window is closed for every chat that sent messages.
  std::size_t complete = 0;
  for (const auto& range : st["whatsapp"]["ranges"]) complete += range["status"] == "complete";
  EXPECT_EQ(complete, want.messages.size());
  const auto done = events->payloads("wa-sync-progress").back();
  EXPECT_EQ(done["phase"], "complete");
  EXPECT_EQ(done["phaseText"], "WhatsApp sync complete!");

  // Second run: the cursors cover everything; nothing is sent, no media uploaded.
  s.admin("DELETE", "__admin/requests");
  auto again = forward(root);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(count("whatsapp/store"), 0u);
  EXPECT_EQ(count("whatsapp/media_upload"), 0u);
  EXPECT_FALSE(again->messages_uploaded.has_value());
  EXPECT_FALSE(fs::exists(*wa_parser::wa_media_staging_dir())) << "staging folder removed";
}

TEST_F(WaRunTest, EmptySelectionClosesItsWindowAndMarksTheChats) {
  const RunJson exp =
      generate("--seed 42 --messages 40 --wa-messages 60 --wa-chats 4 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  ASSERT_TRUE(forward(root).has_value());
  const WantUpload want = want_upload(exp);
  ASSERT_FALSE(want.messages.empty());
  const std::string jid = want.messages.begin()->first;
  s.admin("DELETE", "__admin/requests");
  auto r = forward(root, std::vector<std::string>{jid});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One store request without messages closing the window, one completion mark.
  auto stores = s.requests("whatsapp/store");
  ASSERT_EQ(stores.size(), 1u);
  const RunJson body = RunJson::parse(stores[0]["json"].dump());
  EXPECT_TRUE(body["sync_range"]["range_complete"].get<bool>());
  ASSERT_EQ(body["conversations"].size(), 1u);
  EXPECT_EQ(body["conversations"][0]["chat_id"], jid);
  EXPECT_TRUE(body["conversations"][0]["messages"].empty());
  EXPECT_EQ(count("whatsapp/chats/sync-complete"), 1u);
  EXPECT_FALSE(r->messages_uploaded.has_value());
}

TEST_F(WaRunTest, MediaRefusedThriceArePrunedWithTheirCopies) {
  const RunJson exp =
      generate("--seed 43 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 10");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_FALSE(want.media.empty());
  const std::string jid = want.media.begin()->first;
  const std::string id = *want.media.begin()->second.begin();
  s.admin("POST", "__admin/media-rules",
          platform::Json{{"reject", {{id + "|" + jid, "unsupported"}}}});
  auto r = forward(root);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The first upload and three retry passes: the row reached the limit and went.
  EXPECT_EQ(RunJson::parse(state()["received"].dump())["whatsapp"]["media"][jid][id], 4);
  auto store = WaFailedMediaStore::open(ctx().cache_db_path);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->scoped(uid).pending_count().value(), 0);
  EXPECT_EQ(store->scoped(uid).load_retryable().value().size(), 0u);
  EXPECT_EQ(r->media_pending_retry, 0u);
  // Waits of 3 and 6 s between the passes, on the virtual clock.
  EXPECT_GE(clock->slept(), std::chrono::milliseconds(9000));
  const auto retries = events->payloads("sync-retry");
  ASSERT_GE(retries.size(), 2u);
  EXPECT_EQ(retries[0]["phase"], "retrying_failed");
  EXPECT_EQ(retries[0]["holdMs"], 13000);
  EXPECT_EQ(retries[1]["holdMs"], 16000);
}

TEST_F(WaRunTest, TransportFailureOfTheMessagesEndsNetLostAndKeepsTheFlag) {
  const RunJson exp =
      generate("--seed 44 --messages 40 --wa-messages 40 --wa-chats 2 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  s.script("whatsapp/store", platform::Json::array({{{"action", "drop"}, {"times", -1}}}));
  auto r = forward(root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.lost"));
  const auto lost = events->payloads("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["source"], "whatsapp");
  EXPECT_EQ(lost[0]["consecutiveTransportFailures"], 1);
  EXPECT_EQ(count("whatsapp/chats/sync-complete"), 0u);
  // The next run resumes: no cursor skip, and it goes through.
  s.admin("DELETE", "__admin/script");
  logging::Capture cap;
  auto again = forward(root);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(cap.find("WA forward: previous run did not finish — re-uploading the window (server "
                     "re-dedupes by "
                     "stanza_id)")
                .size(),
            1u);
}

TEST_F(WaRunTest, AccountDeletedEndsTheSessionWithoutRetry) {
  const RunJson exp =
      generate("--seed 45 --messages 40 --wa-messages 30 --wa-chats 2 --wa-media 0");
  s.script("whatsapp/store",
           platform::Json::array({{{"status", 401}, {"body", {{"detail", "User not found"}}}}}));
  auto r = forward(exp["paths"]["root"].get<std::string>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("auth.user_not_found"));
  EXPECT_EQ(count("whatsapp/store"), 1u);
  ASSERT_EQ(tokens->ended.size(), 1u);
  EXPECT_EQ(tokens->ended[0], upload::SessionEndReason::AccountDeleted);
}

TEST_F(WaRunTest, CancelledBeforeTheParseLosesNothing) {
  const RunJson exp =
      generate("--seed 46 --messages 40 --wa-messages 30 --wa-chats 2 --wa-media 5");
  const std::string root = exp["paths"]["root"].get<std::string>();
  platform::CancellationToken token;
  token.cancel();
  auto r = run_whatsapp(ctx(), {}, root, std::nullopt, std::nullopt, std::nullopt, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(count("whatsapp/store"), 0u);
  auto again = forward(root);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->messages_uploaded, want_upload(exp).total);
}

TEST_F(WaRunTest, BackfillGoesNewestFirstInBatchesOf500ThenSignalsCompletion) {
  const RunJson exp =
      generate("--seed 47 --messages 40 --wa-messages 1100 --wa-chats 6 --wa-media 4");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  platform::CancellationToken token;
  auto r = run_whatsapp_backfill(ctx(), {}, root, std::nullopt, token);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->messages_uploaded, want.total);
  // Batches of 500 (then the closing requests, which carry no messages).
  std::vector<std::size_t> sizes;
  std::int64_t previous_min = INT64_MAX;
  for (const auto& req : s.requests("whatsapp/store")) {
    const RunJson body = RunJson::parse(req["json"].dump());
    std::size_t n = 0;
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& c : body["conversations"])
      for (const auto& m : c["messages"]) {
        ++n;
        lo = std::min(lo, m["z_pk"].get<std::int64_t>());
        hi = std::max(hi, m["z_pk"].get<std::int64_t>());
      }
    if (n == 0) continue;
    sizes.push_back(n);
    EXPECT_LT(hi, previous_min) << "each batch is older than the one before";
    previous_min = lo;
    EXPECT_FALSE(body["sync_range"]["range_complete"].get<bool>());
  }
  ASSERT_GE(sizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 500u);
  EXPECT_EQ(history_posts, std::vector<bool>{false});
  auto signal = s.requests("whatsapp/sync_complete");
  ASSERT_EQ(signal.size(), 1u);
  EXPECT_EQ(RunJson::parse(signal[0]["json"].dump())["is_complete"], true);
}

TEST_F(WaRunTest, BackfillDefersCompletionWhileMediaWaits) {
  const RunJson exp =
      generate("--seed 48 --messages 40 --wa-messages 60 --wa-chats 2 --wa-media 6");
  const std::string root = exp["paths"]["root"].get<std::string>();
  // Every media batch fails at the service: the files wait for a retry.
  s.script("whatsapp/media_upload",
           platform::Json::array({{{"status", 500}, {"body", "down"}, {"times", -1}}}));
  platform::CancellationToken token;
  auto r = run_whatsapp_backfill(ctx(), {}, root, std::nullopt, token);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GT(r->media_pending_retry, 0u);
  EXPECT_EQ(count("whatsapp/sync_complete"), 0u);
  const auto done = events->payloads("wa-sync-progress").back();
  EXPECT_NE(done["phaseText"].get<std::string>().find("media items will retry on next sync"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(*wa_parser::wa_media_staging_dir())) << "kept for the retry";
}

}  // namespace
}  // namespace qm::whatsapp
