// The WhatsApp runs end to end: a generated backup, the service stand-in, a real cache
// database, a virtual clock for the retry waits.
#include "whatsapp/wa_runs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "auth/models.h"
#include "db/backup_folder.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "picker/wa_chats.h"
#include "support/open_watch.h"
#include "support/ranges.h"
#include "support/recording_sink.h"
#include "support/small_fs.h"
#include "support/test_env.h"
#include "upload/standin.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_run_steps.h"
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
                              std::optional<std::vector<std::string>> chats = std::nullopt,
                              std::shared_ptr<upload::RunTally> tally = nullptr) {
    platform::CancellationToken token;
    WaRunContext c = ctx();
    c.tally = std::move(tally);
    return run_whatsapp(c, {}, root, chats, std::nullopt, std::nullopt, token);
  }
  // The signed-in user's profile as the service answers it now (its WhatsApp ids).
  auth::UserProfileResponse profile() {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = s.base() + "users/profile";
    req.headers.emplace_back("Authorization", "Bearer " + *tokens->current_token());
    auto r = s.http()->send(req);
    EXPECT_TRUE(r && r->status == 200);
    auto p = auth::parse_user_profile(platform::Json::parse(r->body));
    EXPECT_TRUE(p.has_value());
    return p ? *p : auth::UserProfileResponse{};
  }
  // chat -> message id -> arrivals, for messages and for files.
  using Counts = std::map<std::string, std::map<std::string, std::int64_t>>;
  Counts received(const char* what) {
    Counts out;
    const RunJson st = state();
    if (!st.contains("received")) return out;
    for (const auto& [jid, ids] : st["received"]["whatsapp"][what].items())
      for (const auto& [id, n] : ids.items()) out[jid][id] = n.get<std::int64_t>();
    return out;
  }
  // One line per message of `exp` inside a complete window that the service lacks.
  std::vector<std::string> unheld_in_complete_windows(const RunJson& exp) {
    std::vector<std::string> out;
    const RunJson st = state();
    for (const auto& r : st["whatsapp"]["ranges"]) {
      if (r["status"] != "complete") continue;
      const std::string jid = r["chatRef"].get<std::string>();
      const auto from = r["targetFrom"].is_null()
                            ? platform::UtcTime::min()
                            : *platform::parse_rfc3339(r["targetFrom"].get<std::string>());
      const auto to = *platform::parse_rfc3339(r["targetTo"].get<std::string>());
      std::set<std::string> held;
      for (const auto& m : st["whatsapp"]["chats"][jid]["messages"])
        held.insert(m["message_id"].get<std::string>());
      for (const auto& c : exp["whatsapp"]["upload"]) {
        if (c["chat_id"] != jid) continue;
        for (const auto& m : c["messages"]) {
          const platform::UtcTime t{std::chrono::seconds(m["timestamp"].get<std::int64_t>())};
          if (from <= t && t < to && !held.count(m["message_id"].get<std::string>()))
            out.push_back(jid + " " + m["message_id"].get<std::string>());
        }
      }
    }
    return out;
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

// How many of the wanted messages `got` (chat -> message id -> arrivals) holds.
std::size_t held_of(const std::map<std::string, std::map<std::string, std::int64_t>>& got,
                    const WantUpload& want) {
  std::size_t n = 0;
  for (const auto& [jid, ids] : want.messages)
    for (const auto& id : ids) n += got.count(jid) && got.at(jid).count(id);
  return n;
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

// A run killed after its chats' completion marks but before its range closing leaves
// the window in progress, and the next run finds nothing new for those chats. That run
// closes the window anyway, yet only windows inside its own, which ends when the backup
// was made: closing says the service holds every message of the window.
TEST_F(WaRunTest, NextRunWithNothingNewClosesWindowsAKilledRunLeftOpenInsideItsOwn) {
  const RunJson exp =
      generate("--seed 44 --messages 40 --wa-messages 60 --wa-chats 3 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  ASSERT_TRUE(forward(root).has_value());
  const WantUpload want = want_upload(exp);
  ASSERT_FALSE(want.messages.empty());
  const std::string jid = want.messages.begin()->first;

  const platform::UtcTime now =
      *platform::parse_rfc3339(exp["backup"]["taken_at"].get<std::string>());
  struct Window {
    const char* name;
    SyncRangeUpload range;
    const char* want_status;
  };
  const std::vector<Window> windows = {
      {"the killed run's window", window_record(kEarliestWindowStart, now - std::chrono::hours(1)),
       "complete"},
      {"a window ending after this run's end",
       window_record(kEarliestWindowStart, now + std::chrono::hours(24)), "in_progress"},
      {"a window starting before this run's start",
       window_record(kEarliestWindowStart - std::chrono::hours(24), now - std::chrono::hours(1)),
       "in_progress"},
  };
  const WaUploadService client(s.http(), s.base(), tokens, clock,
                               std::make_shared<platform::FixedJitter>(0));
  platform::CancellationToken token;
  for (const auto& w : windows) {
    const WaConversationUpload head{jid, "open", WaChatType::Individual, {}};
    ASSERT_TRUE(client.upload_messages({head}, "mac", nullptr, nullptr, token, w.range).has_value())
        << w.name;
  }

  s.admin("DELETE", "__admin/requests");
  auto r = forward(root);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->messages_uploaded.has_value()) << "nothing new";
  std::size_t ranges = 0;
  const RunJson st = state();
  for (const auto& range : st["whatsapp"]["ranges"]) {
    ++ranges;
    const auto w = std::find_if(windows.begin(), windows.end(), [&](const Window& w) {
      return range["chatRef"] == jid && range["targetFrom"] == *w.range.target_from &&
             range["targetTo"] == w.range.target_to;
    });
    const std::string want_status = w == windows.end() ? "complete" : w->want_status;
    EXPECT_EQ(range["status"], want_status)
        << (w == windows.end() ? "an earlier run's window" : w->name) << ": " << range.dump();
  }
  EXPECT_EQ(ranges, want.messages.size() + windows.size());
}

// A run stopped after its store, at its chats' completions or at its window's closing
// (killed there, or those requests refused), leaves the window open. Nothing local
// records what it sent, so its resync mark must stand until they went through: the next
// run then sends the window again and closes it, instead of skipping by the cursors
// what no complete window shows held and leaving the window open for good.
TEST_F(WaRunTest, ARunStoppedBeforeItsWindowClosedLeavesTheNextRunToCloseIt) {
  const RunJson exp =
      generate("--seed 45 --messages 40 --wa-messages 90 --wa-chats 4 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_GT(want.messages.size(), 1u);
  struct Case {
    const char* name;
    const char* endpoint;
    platform::Json refusal;
  };
  const std::vector<Case> cases = {
      {"the chats' completions refused", "whatsapp/chats/sync-complete", {{"status", 400}}},
      {"the window's closing refused", "whatsapp/store", {{"status", 400}, {"only", "closing"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A user and a cache of its own per case.
    uid = s.seed_user("case" + std::to_string(++n) + "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    for (const char* f : {"cache.db", "cache.db-wal", "cache.db-shm"}) fs::remove(tmp.path() / f);
    const std::string gate = "stop" + std::to_string(n);
    platform::Json held = c.refusal;
    held["hold"] = gate;
    platform::Json rest = c.refusal;
    rest["times"] = -1;
    s.script(c.endpoint, platform::Json::array({held, rest}));

    platform::CancellationToken token;
    auto pending = std::async(std::launch::async, [&, rc = ctx()] {
      return run_whatsapp(rc, {}, root, std::nullopt, std::nullopt, std::nullopt, token);
    });
    // The instant a kill would leave: messages stored, the first of those requests
    // waiting. The mark must still say the run did not finish.
    const bool reached = qm::test::eventually([&] {
      const auto g = s.admin("GET", "__admin/gates")["gates"];
      return g.contains(gate) && g[gate]["waiting"].get<int>() > 0;
    });
    auto marks = WaCheckpointStore::open(ctx().cache_db_path);
    ASSERT_TRUE(marks.has_value());
    const bool marked_at_stop = marks->read_forward_run(uid).value();
    s.admin("POST", "__admin/gates/" + gate + "/open");
    auto first = pending.get();
    ASSERT_TRUE(reached);
    EXPECT_TRUE(marked_at_stop) << "a kill here would leave the next run skipping by cursor";
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->messages_uploaded, want.total);
    EXPECT_TRUE(marks->read_forward_run(uid).value());
    s.admin("DELETE", "__admin/script");

    auto next = forward(root);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    RunJson st = state();
    std::size_t complete = 0;
    for (const auto& range : st["whatsapp"]["ranges"]) {
      EXPECT_EQ(range["status"], "complete") << range.dump();
      complete += range["status"] == "complete";
    }
    EXPECT_EQ(complete, want.messages.size());
    for (const auto& [jid, ids] : want.messages) {
      RunJson& chat = st["whatsapp"]["chats"][jid];
      EXPECT_TRUE(chat.value("sync_complete", false)) << jid;
      EXPECT_EQ(chat["messages"].size(), ids.size()) << jid;
    }
    EXPECT_FALSE(marks->read_forward_run(uid).value());
  }
}

// A window the service holds as complete says it holds every message of the chat
// inside it: a backfill stopped after its first batch, then a forward run that finds
// nothing new below the chats' cursors, must not close the history never sent.
TEST_F(WaRunTest, AStoppedBackfillThenAForwardRunLeaveNoWindowCompleteOverUnsentHistory) {
  const RunJson exp =
      generate("--seed 64 --messages 40 --wa-messages 1300 --wa-chats 6 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_GT(want.total, 1000u);
  auto held_total = [&] { return held_of(received("messages"), want); };

  platform::CancellationToken token;
  WaRunContext stopped = ctx();
  stopped.events = std::make_shared<qm::test::CancelWhen>("wa-sync-message-event", token);
  auto first = run_whatsapp_backfill(stopped, {}, root, std::nullopt, token);
  ASSERT_FALSE(first.has_value());
  ASSERT_EQ(held_total(), 500u);

  auto r = forward(root);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto wrong = unheld_in_complete_windows(exp);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                             << wrong.front();

  platform::CancellationToken fresh;
  auto rest = run_whatsapp_backfill(ctx(), profile(), root, std::nullopt, fresh);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(held_total(), want.total);
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
}

// A backfill reads only what lies below the first message the service holds of the
// whole account. After a run of one chat or of a recent window, the other chats' newer
// messages were never sent: the backfill must not close their windows nor mark those
// chats complete, and a forward run then sends them.
TEST_F(WaRunTest, ABackfillAfterARunOfPartOfTheHistoryCompletesOnlyWhatTheServiceHolds) {
  const RunJson exp =
      generate("--seed 66 --messages 40 --wa-messages 240 --wa-chats 5 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_GT(want.messages.size(), 2u);
  std::vector<std::int64_t> times;
  for (const auto& c : exp["whatsapp"]["upload"])
    for (const auto& m : c["messages"]) times.push_back(m["timestamp"].get<std::int64_t>());
  std::sort(times.begin(), times.end());
  auto at = [](std::int64_t secs) { return platform::UtcTime{std::chrono::seconds(secs)}; };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> chats;
    std::optional<platform::UtcTime> from, to;
  };
  const std::vector<Case> cases = {
      {"a run of one chat", std::vector<std::string>{want.messages.begin()->first}, {}, {}},
      {"a recent window", std::nullopt, at(times[times.size() / 2]),
       at(times[times.size() * 3 / 4])},
  };
  auto held_total = [&] { return held_of(received("messages"), want); };
  // The chats the service holds as complete although it lacks a message of theirs.
  auto marked_but_unsent = [&] {
    std::set<std::string> out;
    RunJson st = state();
    const Counts got = received("messages");
    for (const auto& [jid, ids] : want.messages) {
      RunJson& chat = st["whatsapp"]["chats"][jid];
      if (!chat.is_object() || !chat.value("sync_complete", false)) continue;
      for (const auto& id : ids)
        if (!got.count(jid) || !got.at(jid).count(id)) out.insert(jid);
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uid = s.seed_user("case" + std::to_string(++n) + "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    for (const char* f : {"cache.db", "cache.db-wal", "cache.db-shm"}) fs::remove(tmp.path() / f);
    platform::CancellationToken token;
    auto part = run_whatsapp(ctx(), {}, root, c.chats, c.from, c.to, token);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    ASSERT_GT(held_total(), 0u);
    ASSERT_LT(held_total(), want.total);
    const std::set<std::string> marked_after_part = marked_but_unsent();

    auto back = run_whatsapp_backfill(ctx(), profile(), root, std::nullopt, token);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_LT(held_total(), want.total) << "the newer messages of the other chats are unsent";
    auto wrong = unheld_in_complete_windows(exp);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                               << wrong.front();
    for (const auto& jid : marked_but_unsent())
      EXPECT_TRUE(marked_after_part.count(jid)) << jid << " marked complete by the backfill";

    auto forward_run = forward(root);
    ASSERT_TRUE(forward_run.has_value()) << forward_run.error().message();
    EXPECT_EQ(held_total(), want.total);
    EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
  }
}

// A message text that is not valid UTF-8 reaches the service with U+FFFD in place of the
// bad byte, and media whose paths are not valid UTF-8 reach it too, each found by the
// bytes the manifest lists it under. A message row that still cannot be read (its stanza
// id is no text) is counted in the run's result and its chat stays open, run after run;
// one without a date leaves every window open. A backfill after a forward run of the
// later messages keeps open the chat whose only message above its cut-off is such a row.
TEST_F(WaRunTest, BadBytesCostACharacterAndAnUnreadableRowKeepsItsChatOpen) {
  enum class Run { Forward, Backfill, LaterThenBackfill };
  struct Case {
    const char* name;
    Run run;
    bool placed;            // the unreadable row has a date
    int runs;               // how many times the run goes
    std::uint64_t counted;  // messages_unreadable of the last run
    bool others_close;      // the other chats' windows close
  };
  const Case cases[] = {
      {"forward", Run::Forward, true, 2, 1, true},
      {"forward, an undated row", Run::Forward, false, 1, 1, true},
      {"backfill", Run::Backfill, true, 1, 1, true},
      // The row lies above the backfill's cut-off: the forward run counted it. The other
      // chats' newer messages keep their windows open (nothing shows them held).
      {"backfill after a forward run of the later messages", Run::LaterThenBackfill, true, 1, 0,
       false},
  };
  const std::string bad = "CAST(X'E9' AS TEXT)";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uid = s.seed_user("bad-bytes" + std::to_string(++n) + "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    for (const char* f : {"cache.db", "cache.db-wal", "cache.db-shm"}) fs::remove(tmp.path() / f);
    const RunJson exp =
        generate("--seed 48 --messages 40 --wa-messages 60 --wa-chats 3 --wa-media 6");
    const fs::path root = exp["paths"]["root"].get<std::string>();
    const WantUpload want = want_upload(exp);
    std::size_t media = 0;
    for (const auto& [jid, ids] : want.media) media += ids.size();
    ASSERT_GT(media, 0u);

    // Two text messages in different chats: the text of one gets a Latin-1 byte, the
    // other a stanza id that cannot be read. That one moves after every other message (by
    // date and key), in a chat other than the latest message's, with which the later run
    // starts: its only message above the backfill's cut-off is then the unreadable row.
    struct Pick {
      std::string jid, id, content;
      std::int64_t z_pk = 0, at = 0;
      bool text = false;
    };
    std::vector<Pick> all;
    for (const auto& conv : exp["whatsapp"]["upload"])
      for (const auto& m : conv["messages"])
        all.push_back({conv["chat_id"].get<std::string>(), m["message_id"].get<std::string>(),
                       m["content"].get<std::string>(), m["z_pk"].get<std::int64_t>(),
                       m["timestamp"].get<std::int64_t>(),
                       m["message_type"] == "text" && m["filename"].is_null() && m["odd"] == ""});
    std::sort(all.begin(), all.end(), [](const Pick& a, const Pick& b) { return a.at < b.at; });
    ASSERT_FALSE(all.empty());
    const Pick later = all.back();
    Pick u, t;
    for (auto it = all.rbegin(); it != all.rend() && u.jid.empty(); ++it)
      if (it->text && it->jid != later.jid) u = *it;
    ASSERT_FALSE(u.jid.empty());
    for (auto it = all.rbegin(); it != all.rend() && t.jid.empty(); ++it)
      if (it->text && it->jid != u.jid) t = *it;
    ASSERT_FALSE(t.jid.empty());
    const std::string chat_storage_id = exp["whatsapp"]["file_id"];
    {
      auto db = db::Database::open((root / chat_storage_id.substr(0, 2) / chat_storage_id).string(),
                                   db::OpenOptions{});
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec("UPDATE ZWAMESSAGE SET ZTEXT = ZTEXT || ' caf' || " + bad +
                           " WHERE Z_PK = " + std::to_string(t.z_pk)));
      ASSERT_TRUE(db->exec(
          "UPDATE ZWAMESSAGE SET ZSTANZAID = CAST(X'53FF' AS TEXT), Z_PK = (SELECT MAX(Z_PK) "
          "FROM ZWAMESSAGE) + 1, ZMESSAGEDATE = " +
          std::string(c.placed ? "(SELECT MAX(ZMESSAGEDATE) FROM ZWAMESSAGE) + 10" : "NULL") +
          " WHERE Z_PK = " + std::to_string(u.z_pk)));
      ASSERT_TRUE(
          db->exec("UPDATE ZWAMEDIAITEM SET ZMEDIALOCALPATH = REPLACE(ZMEDIALOCALPATH, "
                   "'Media/', 'Media/' || " +
                   bad + ")"));
    }
    {
      auto manifest = db::Database::open((root / "Manifest.db").string(), db::OpenOptions{});
      ASSERT_TRUE(manifest.has_value());
      ASSERT_TRUE(
          manifest->exec("UPDATE Files SET relativePath = REPLACE(relativePath, 'Message/Media/', "
                         "'Message/Media/' || " +
                         bad + ") WHERE domain = '" + std::string(kWaDomain) + "'"));
    }

    platform::CancellationToken token;
    Result<WaRunResult> r = AppError::internal("not run");
    for (int i = 0; i < c.runs; ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      if (c.run == Run::LaterThenBackfill) {
        const platform::UtcTime from{std::chrono::seconds(later.at)};
        auto later =
            run_whatsapp(ctx(), {}, root.string(), std::nullopt, from, std::nullopt, token);
        ASSERT_TRUE(later.has_value()) << later.error().message();
        EXPECT_EQ(later->messages_unreadable, 1u);
      }
      r = c.run == Run::Forward
              ? forward(root.string())
              : run_whatsapp_backfill(ctx(), profile(), root.string(), std::nullopt, token);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->messages_unreadable, c.counted);
    }
    if (c.run == Run::Backfill) {
      for (const auto& q : s.requests("whatsapp/sync_complete"))
        if (q["user_id"] == uid) {
          EXPECT_EQ(q["json"]["is_complete"], false) << "the history is whole only without the row";
        }
    }

    const Counts got = received("messages");
    std::size_t held = held_of(got, want);
    EXPECT_EQ(held, want.total - 1);
    EXPECT_FALSE(got.count(u.jid) && got.at(u.jid).count(u.id)) << "the unreadable row was sent";
    const Counts files = received("media");
    std::size_t files_held = 0;
    for (const auto& [jid, ids] : want.media)
      for (const auto& id : ids) files_held += files.count(jid) && files.at(jid).count(id);
    EXPECT_EQ(files_held, media) << "media whose paths are not UTF-8 go up";
    const RunJson st = state();
    bool found = false;
    for (const auto& m : st["whatsapp"]["chats"][t.jid]["messages"]) {
      if (m["message_id"] != t.id) continue;
      found = true;
      EXPECT_EQ(m["content"], t.content + " caf\xEF\xBF\xBD");
    }
    EXPECT_TRUE(found) << "the message with the bad byte reached the service";
    // The unreadable row's chat stays open; every other closes where the row has a date.
    ASSERT_FALSE(st["whatsapp"]["ranges"].empty());
    for (const auto& range : st["whatsapp"]["ranges"]) {
      const bool open = !c.placed || range["chatRef"] == u.jid;
      if (!open && !c.others_close) continue;
      EXPECT_EQ(range["status"], open ? "in_progress" : "complete") << range.dump();
    }
    for (const auto& [jid, chat] : st["whatsapp"]["chats"].items()) {
      if (jid == u.jid || !c.placed) {
        EXPECT_FALSE(chat.value("sync_complete", false)) << jid;
      }
    }
  }
}

// A chat the sync state lists twice keeps the checkpoint listed later as its cursor,
// as the chat picker's counts do: the messages after it are sent again.
TEST_F(WaRunTest, AChatListedTwiceKeepsItsLaterCheckpoint) {
  const RunJson exp =
      generate("--seed 45 --messages 40 --wa-messages 60 --wa-chats 2 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  ASSERT_TRUE(forward(root).has_value());
  // The chat with the most messages: (timestamp, message id), oldest first.
  std::string jid;
  std::vector<std::pair<std::int64_t, std::string>> msgs;
  for (const auto& c : exp["whatsapp"]["upload"]) {
    if (c["messages"].size() <= msgs.size()) continue;
    jid = c["chat_id"].get<std::string>();
    msgs.clear();
    for (const auto& m : c["messages"])
      msgs.emplace_back(m["timestamp"].get<std::int64_t>(), m["message_id"].get<std::string>());
  }
  std::sort(msgs.begin(), msgs.end());
  ASSERT_GE(msgs.size(), 4u);
  const std::int64_t mid = msgs[msgs.size() / 2].first, last = msgs.back().first;
  auto text = [](std::int64_t secs) {
    return platform::format_rfc3339_utc(platform::UtcTime(std::chrono::seconds(secs)),
                                        platform::FractionDigits::None);
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> listed;
    std::int64_t cursor;
  };
  const Case cases[] = {{"the later one older", {last, mid}, mid},
                        {"the later one newer", {mid, last}, last}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Json checkpoints = platform::Json::array();
    for (std::int64_t t : c.listed)
      checkpoints.push_back({{"chatJid", jid}, {"syncedThrough", text(t)}});
    s.script(
        "whatsapp/sync-state",
        platform::Json::array(
            {{{"status", 200},
              {"body", {{"checkpoints", checkpoints}, {"ranges", platform::Json::array()}}}}}));
    s.admin("DELETE", "__admin/requests");
    ASSERT_TRUE(forward(root).has_value());
    std::multiset<std::string> sent;
    for (const auto& req : s.requests("whatsapp/store"))
      for (const auto& conv : req["json"]["conversations"])
        if (conv["chat_id"] == jid)
          for (const auto& m : conv["messages"]) sent.insert(m["message_id"].get<std::string>());
    std::multiset<std::string> want;
    for (const auto& [t, id] : msgs)
      if (t > c.cursor) want.insert(id);
    EXPECT_EQ(sent, want);
  }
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

// A chat under a privacy id with no name of its own goes up under the name of the
// person it stands for (or "Unknown"), never the id's digits; a later run that only
// closes its window sends that same name, so the service never renames it, and the
// chooser lists it under it too.
TEST_F(WaRunTest, AnUnnamedPrivacyIdChatKeepsOneNameAcrossUploadClosingAndTheChooser) {
  const RunJson exp =
      generate("--seed 45 --messages 20 --wa-messages 40 --wa-chats 4 --wa-media 0 --odd-rows");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const std::map<std::string, std::string> want = {{"300000000000001@lid", "Lid Chat Push"},
                                                   {"300000000000002@lid", "Unknown"}};
  ASSERT_TRUE(forward(root).has_value());
  for (const auto& [jid, name] : want)
    EXPECT_EQ(state()["whatsapp"]["chats"][jid]["name"], name) << jid;

  // Nothing new: the run only closes the chosen chats' window.
  s.admin("DELETE", "__admin/requests");
  std::vector<std::string> chosen;
  for (const auto& [jid, name] : want) chosen.push_back(jid);
  ASSERT_TRUE(forward(root, chosen).has_value());
  std::map<std::string, std::string> closed;
  for (const auto& req : s.requests("whatsapp/store")) {
    const RunJson body = RunJson::parse(req["json"].dump());
    ASSERT_TRUE(body["sync_range"]["range_complete"].get<bool>());
    for (const auto& c : body["conversations"]) closed[c["chat_id"]] = c["name"];
  }
  EXPECT_EQ(closed, want);
  for (const auto& [jid, name] : want)
    EXPECT_EQ(state()["whatsapp"]["chats"][jid]["name"], name) << jid;

  const std::string id = exp["whatsapp"]["file_id"].get<std::string>();
  platform::CancellationToken token;
  auto listed = picker::list_whatsapp_chats(
      db::ForeignDb{root, fs::path(root) / id.substr(0, 2) / id}, 0, 0, token, false);
  ASSERT_TRUE(listed) << listed.error().fmt();
  std::map<std::string, std::string> shown;
  for (const auto& c : *listed)
    if (want.count(c.chat_id)) shown[c.chat_id] = c.display_name;
  EXPECT_EQ(shown, want);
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

// A chat table that lost its primary key holds one chat's row twice, and the join
// with it reads that chat's messages twice: the run still sends each message once, its
// files once, and closes the chat's window.
TEST_F(WaRunTest, AChatRowRepeatedInTheStoreSendsEachMessageOnce) {
  const RunJson exp =
      generate("--seed 47 --messages 40 --wa-messages 600 --wa-chats 3 --wa-media 8");
  const fs::path root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  std::string jid;
  for (const auto& [chat, ids] : want.messages)
    if (jid.empty() || ids.size() > want.messages.at(jid).size()) jid = chat;
  ASSERT_FALSE(jid.empty());
  {
    const std::string id = exp["whatsapp"]["file_id"].get<std::string>();
    auto db = db::Database::open((root / id.substr(0, 2) / id).string(), db::OpenOptions{});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec("CREATE TABLE keyless AS SELECT * FROM ZWACHATSESSION;"
                 "INSERT INTO keyless SELECT * FROM ZWACHATSESSION WHERE ZCONTACTJID = '" +
                 jid +
                 "';"
                 "DROP TABLE ZWACHATSESSION; ALTER TABLE keyless RENAME TO ZWACHATSESSION;"));
  }
  logging::Capture cap;
  auto r = forward(root.string());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->messages_uploaded, want.total);
  const Counts got = received("messages");
  std::size_t arrivals = 0;
  for (const auto& [chat, ids] : want.messages) {
    for (const auto& id : ids) {
      const auto c = got.find(chat);
      const std::int64_t n = c == got.end() || !c->second.count(id) ? 0 : c->second.at(id);
      EXPECT_EQ(n, 1) << chat << " " << id;
      arrivals += static_cast<std::size_t>(n);
    }
  }
  EXPECT_EQ(arrivals, want.total);
  const Counts files = received("media");
  for (const auto& [chat, ids] : want.media)
    for (const auto& id : ids) EXPECT_EQ(files.at(chat).at(id), 1) << chat << " " << id;
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
  EXPECT_FALSE(cap.find("WA sessions: rows whose key was read already left out").empty());
}

// The backup files of a generated store's media (never ChatStorage.sqlite itself).
std::vector<fs::path> wa_media_files(const RunJson& exp) {
  const fs::path root = exp["paths"]["root"].get<std::string>();
  std::vector<fs::path> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root / "Manifest.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK)
    return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath LIKE 'Message/%'",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, std::string(kWaDomain).c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (fs::exists(root / id.substr(0, 2) / id)) out.push_back(root / id.substr(0, 2) / id);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(WaRunTest, UnauthorizedMessageStoreRefreshesOnceAndFailsTheSecondTime) {
  const RunJson exp =
      generate("--seed 61 --messages 40 --wa-messages 50 --wa-chats 3 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  struct Case {
    const char* name;
    int unauthorized;   // 401 answers in a row
    const char* error;  // nullptr: the run goes through
  };
  const Case cases[] = {{"once", 1, nullptr}, {"twice", 2, "net.http_401"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.admin("POST", "__admin/reset");
    uid = s.seed_user(std::string(c.name) + "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    s.script("whatsapp/store",
             platform::Json::array({{{"action", "unauthorized"}, {"times", c.unauthorized}}}));
    auto r = forward(root);
    const auto stores = s.requests("whatsapp/store");
    ASSERT_GE(stores.size(), 2u);
    // The request after the 401 carries the refreshed token.
    EXPECT_NE(stores[0]["authorization"], stores[1]["authorization"]);
    EXPECT_GE(tokens->refreshes, 1);
    EXPECT_TRUE(tokens->ended.empty()) << "an expired token never ends the session";
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->messages_uploaded, want.total);
      for (const auto& [jid, ids] : want.messages)
        for (const auto& id : ids) EXPECT_EQ(received("messages")[jid][id], 1) << jid << " " << id;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), std::string(c.error));
      EXPECT_EQ(stores.size(), 2u) << "a second 401 is not retried";
      EXPECT_EQ(count("whatsapp/chats/sync-complete"), 0u);
      EXPECT_TRUE(received("messages").empty());
    }
  }
}

TEST_F(WaRunTest, MediaOnlyTransportFailureEndsNetLostAndTheNextRunSendsTheFiles) {
  const RunJson exp =
      generate("--seed 62 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 9");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  std::size_t files = 0;
  for (const auto& [jid, ids] : want.media) files += ids.size();
  ASSERT_GT(files, 0u);
  s.script("whatsapp/media_upload", platform::Json::array({{{"action", "drop"}, {"times", -1}}}));
  auto tally = std::make_shared<upload::RunTally>();
  auto r = forward(root, std::nullopt, tally);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.lost"));
  // What the run counts as reached is what the service stored: every message, no file.
  std::uint64_t stored = 0;
  for (const auto& [jid, ids] : received("messages")) stored += ids.size();
  EXPECT_EQ(tally->messages(), stored);
  EXPECT_EQ(tally->media(), 0u);
  const auto lost = events->payloads("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["source"], "whatsapp");
  // The messages went up; the files wait in this user's retry queue.
  for (const auto& [jid, ids] : want.messages)
    for (const auto& id : ids) EXPECT_EQ(received("messages")[jid][id], 1) << jid << " " << id;
  EXPECT_TRUE(received("media").empty());
  auto store = WaFailedMediaStore::open(ctx().cache_db_path);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(static_cast<std::size_t>(store->scoped(uid).pending_count().value()), files);

  s.admin("DELETE", "__admin/script");
  auto again_tally = std::make_shared<upload::RunTally>();
  auto again = forward(root, std::nullopt, again_tally);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->media_pending_retry, 0u);
  EXPECT_EQ(again_tally->media(), files) << "the files the retry pass sent count as reached";
  const auto media = received("media");
  for (const auto& [jid, ids] : want.media)
    for (const auto& id : ids) EXPECT_EQ(media.at(jid).at(id), 1) << jid << " " << id;
  EXPECT_EQ(store->scoped(uid).pending_count().value(), 0);
}

// A run that stores its messages but never hears the answer leaves them on the service
// without their media; only its resync mark gets the files sent, by a run that re-sends the
// whole window. A run of one chat or of a date window in between re-sends only that, and
// keeps the mark for the run that re-sends everything.
TEST_F(WaRunTest, MediaOfAnUnansweredStoreGoUpAfterARunOfSomeChatsOrAWindow) {
  const RunJson exp =
      generate("--seed 63 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 9");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  auto mark = [&] {
    return WaCheckpointStore::open(ctx().cache_db_path)->read_forward_run(uid).value();
  };
  const std::string one = want.messages.begin()->first;
  double earliest = 1e18;
  for (const auto& m : exp["whatsapp"]["messages"])
    if (m["date"].is_number()) earliest = std::min(earliest, m["date"].get<double>());
  for (const char* between : {"one chat", "a date window"}) {
    SCOPED_TRACE(between);
    s.admin("POST", "__admin/reset");
    uid = s.seed_user(std::string(between == std::string("one chat") ? "one" : "window") +
                      "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    s.script("whatsapp/store",
             platform::Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
    ASSERT_FALSE(forward(root).has_value());
    s.admin("DELETE", "__admin/script");
    EXPECT_TRUE(received("media").empty());
    EXPECT_TRUE(mark());

    platform::CancellationToken token;
    auto partial = between == std::string("one chat")
                       ? forward(root, std::vector<std::string>{one})
                       : run_whatsapp(ctx(), {}, root, std::nullopt, std::nullopt,
                                      platform::UtcTime(std::chrono::seconds(
                                          static_cast<std::int64_t>(earliest) + 3600)),
                                      token);
    ASSERT_TRUE(partial.has_value()) << partial.error().message();
    EXPECT_TRUE(mark());
    auto all = forward(root);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    const auto media = received("media");
    for (const auto& [jid, ids] : want.media)
      for (const auto& id : ids)
        EXPECT_TRUE(media.count(jid) && media.at(jid).count(id)) << jid << " " << id;
    EXPECT_FALSE(mark());
  }
}

// The resync mark belongs to the account whose run was cut off: another account's whole
// run on the same machine in between neither takes it nor clears it, so the first
// account's next run still re-sends its window, its files go up and its windows close.
TEST_F(WaRunTest, AnotherAccountsRunLeavesTheResyncMarkOfAnUnansweredStore) {
  const RunJson exp =
      generate("--seed 66 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 9");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_FALSE(want.media.empty());
  auto mark = [&](const std::string& user) {
    return WaCheckpointStore::open(ctx().cache_db_path)->read_forward_run(user).value();
  };
  // The signed-in account's files and windows as the service holds them.
  auto media = [&] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [jid, ids] : received("media"))
      for (const auto& [id, n] : ids) out[jid].insert(id);
    return out;
  };
  auto open_windows = [&] {
    std::size_t open = 0;
    const auto s = state();  // kept: the ranges are read from inside it
    for (const auto& r : s["whatsapp"]["ranges"]) open += r["status"] != "complete";
    return open;
  };

  const std::string ann = uid;
  const auto ann_tokens = tokens;
  s.script("whatsapp/store",
           platform::Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
  ASSERT_FALSE(forward(root).has_value());
  s.admin("DELETE", "__admin/script");
  EXPECT_EQ(held_of(received("messages"), want), want.total) << "the messages went up first";
  EXPECT_TRUE(media().empty());
  EXPECT_TRUE(mark(ann));

  const std::string bob = uid = s.seed_user("bob@example.com");
  tokens = std::make_shared<qm::test::StandinTokens>(s);
  auto bobs = forward(root);
  ASSERT_TRUE(bobs.has_value()) << bobs.error().message();
  EXPECT_EQ(media(), want.media);
  EXPECT_FALSE(mark(bob));
  EXPECT_TRUE(mark(ann));

  uid = ann;
  tokens = ann_tokens;
  auto anns = forward(root);
  ASSERT_TRUE(anns.has_value()) << anns.error().message();
  EXPECT_EQ(media(), want.media);
  EXPECT_EQ(open_windows(), 0u);
  EXPECT_FALSE(state()["whatsapp"]["ranges"].empty());
  EXPECT_FALSE(mark(ann));
}

// Where a WhatsApp run is stopped and how the test gets there without a sleep (see the
// iMessage runs' table): a backup file held open in the kernel, an event, or a request
// held at the stand-in.
enum class WaStop { Staging, Processing, BeforeStore, StoreHeld, MediaHeld, DrainWait };

TEST_F(WaRunTest, CancelledAtEachPointTheNextRunLosesNothing) {
  struct Case {
    const char* name;
    bool backfill;
    WaStop stop;
    const char* error;
    bool messages_stored;
  };
  const Case cases[] = {
      {"staging", false, WaStop::Staging, "cancelled: WhatsApp: while staging media", false},
      {"image processing", false, WaStop::Processing, "cancelled: WA image processing", false},
      {"before the store", false, WaStop::BeforeStore,
       "cancelled: wa forward: before upload_messages", false},
      {"message store", false, WaStop::StoreHeld, "cancelled: wa forward: before media phase",
       true},
      {"media upload", false, WaStop::MediaHeld, "cancelled: wa forward: before retry_failed",
       true},
      {"drain wait", false, WaStop::DrainWait, "cancelled: wa forward retry backoff", true},
      {"backfill message batch", true, WaStop::StoreHeld,
       "cancelled: wa backfill: before media batch", false},
      {"backfill media batch", true, WaStop::MediaHeld, "cancelled: wa backfill: between batches",
       false},
  };
  const RunJson exp =
      generate("--seed 63 --messages 40 --wa-messages 700 --wa-chats 5 --wa-media 30");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  const auto media_files = wa_media_files(exp);
  ASSERT_GE(media_files.size(), 2u);
  std::string refused_id, refused_jid;
  refused_jid = want.media.begin()->first;
  refused_id = *want.media.begin()->second.begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.admin("POST", "__admin/reset");
    uid = s.seed_user("case" + std::to_string(&c - cases) + "@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    fs::remove(ctx().cache_db_path);
    if (auto d = wa_parser::wa_media_staging_dir()) fs::remove_all(*d);
    events = std::make_shared<qm::test::RecordingSink>();

    platform::CancellationToken token;
    WaRunContext rc = ctx();
    std::optional<qm::test::OpenWatch> watch;
    std::string gate, endpoint;
    auto cancel_on = [&](auto pred) {
      rc.events = std::make_shared<qm::test::CancelWhen>(pred, token);
    };
    switch (c.stop) {
      case WaStop::Staging:
        watch.emplace(media_files, [token] { token.cancel(); });
        if (!watch->available()) GTEST_SKIP() << "fanotify permission events are not available";
        break;
      case WaStop::Processing:
        cancel_on([](std::string_view e, const nlohmann::ordered_json& p) {
          return e == "wa-sync-progress" && p["phase"] == "processing_media" &&
                 p["done"].get<std::uint64_t>() >= 1;
        });
        break;
      case WaStop::BeforeStore:
        cancel_on([](std::string_view e, const nlohmann::ordered_json& p) {
          return e == "wa-sync-progress" && p["phase"] == "uploading_messages";
        });
        break;
      case WaStop::StoreHeld:
        gate = "store";
        endpoint = "whatsapp/store";
        break;
      case WaStop::MediaHeld:
        gate = "media";
        endpoint = "whatsapp/media_upload";
        break;
      case WaStop::DrainWait:
        s.admin("POST", "__admin/media-rules",
                platform::Json{{"reject", {{refused_id + "|" + refused_jid, "unsupported"}}}});
        cancel_on([](std::string_view e, const nlohmann::ordered_json& p) {
          return e == "wa-sync-progress" && p["phase"] == "retrying_failed" &&
                 p["total"].get<std::uint64_t>() > 0;
        });
        break;
    }
    if (!gate.empty()) s.script(endpoint, platform::Json::array({{{"hold", gate}}}));
    auto pending = std::async(std::launch::async, [&, rc] {
      return c.backfill
                 ? run_whatsapp_backfill(rc, {}, root, std::nullopt, token)
                 : run_whatsapp(rc, {}, root, std::nullopt, std::nullopt, std::nullopt, token);
    });
    if (!gate.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (count(endpoint) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(count(endpoint), 1u);
      token.cancel();
      s.admin("POST", "__admin/gates/" + gate + "/open");
    }
    auto first = pending.get();
    watch.reset();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), error::Kind::Cancelled);
    EXPECT_EQ(first.error().fmt(), c.error);
    if (!c.messages_stored && !c.backfill) {
      EXPECT_EQ(count("whatsapp/store"), 0u);
    }
    const Counts media_before = received("media");
    auto store = WaFailedMediaStore::open(ctx().cache_db_path);
    ASSERT_TRUE(store.has_value());
    const std::int64_t queued = store->scoped(uid).pending_count().value();
    if (c.stop == WaStop::StoreHeld && c.backfill) {
      EXPECT_GT(queued, 0) << "the stored batch's files wait for the next run";
    }
    if (queued > 0) {
      EXPECT_TRUE(fs::exists(*wa_parser::wa_media_staging_dir()));
    }

    // The next run of the same kind sends the rest; a backfill reads below what the
    // service now holds and drains the files the cancelled one left.
    s.admin("DELETE", "__admin/script");
    s.admin("POST", "__admin/media-rules", platform::Json::object());
    platform::CancellationToken fresh;
    auto second =
        c.backfill ? run_whatsapp_backfill(ctx(), profile(), root, std::nullopt, fresh)
                   : run_whatsapp(ctx(), {}, root, std::nullopt, std::nullopt, std::nullopt, fresh);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->media_pending_retry, 0u);
    const Counts messages = received("messages");
    const Counts media = received("media");
    for (const auto& [jid, ids] : want.messages)
      for (const auto& id : ids) {
        ASSERT_TRUE(messages.count(jid) && messages.at(jid).count(id))
            << "lost " << jid << " " << id;
        EXPECT_LE(messages.at(jid).at(id), 2) << jid << " " << id;
      }
    for (const auto& [jid, ids] : want.media)
      for (const auto& id : ids) {
        ASSERT_TRUE(media.count(jid) && media.at(jid).count(id))
            << "lost file " << jid << " " << id;
        const std::int64_t before = media_before.count(jid) && media_before.at(jid).count(id)
                                        ? media_before.at(jid).at(id)
                                        : 0;
        // Each file goes at most once more (a resumed window sends its files again; the
        // service keeps one copy).
        EXPECT_LE(media.at(jid).at(id), before + 1) << jid << " " << id;
      }
    EXPECT_EQ(store->scoped(uid).pending_count().value(), 0);
  }
}

// A medium too large for the room the staging folder has (a file system of 4 MiB here,
// the file 8 MiB) is set aside: the run sends the rest, counts the file as not staged and
// leaves its chat open (no complete window over its message, the chat not marked
// complete). A later run with room sends it.
TEST_F(WaRunTest, AMediumTooLargeForTheStagingRoomWaitsWithItsChatOpenForALaterRun) {
  const auto small = qm::test::small_fs("size=4m");
  if (!small) return;
  const RunJson exp =
      generate("--seed 63 --messages 20 --wa-messages 120 --wa-chats 4 --wa-media 8");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_GE(want.media.size(), 2u) << "media in more than one chat";
  // The first medium that goes up becomes 8 MiB, its first bytes kept.
  const std::string jid = want.media.begin()->first;
  const std::string id = *want.media.begin()->second.begin();
  std::int64_t sent_at = 0;
  std::int64_t message_pk = 0;
  for (const auto& c : exp["whatsapp"]["upload"])
    for (const auto& m : c["messages"])
      if (m["message_id"] == id) {
        sent_at = m["timestamp"].get<std::int64_t>();
        message_pk = m["z_pk"].get<std::int64_t>();
      }
  {
    auto backup = db::BackupFolder::open(fs::path(root));
    ASSERT_TRUE(backup.has_value());
    std::optional<std::string> file_id;
    for (const auto& i : exp["whatsapp"]["media_items"])
      if (i["message"] == message_pk)
        file_id = backup->file_id(kWaDomain, i["relative_path"].get<std::string>()).value();
    ASSERT_TRUE(file_id.has_value());
    fs::resize_file(db::backup_file_path(fs::path(root), *file_id), 8 << 20);
  }
  auto media_of = [&](const std::string& chat) {
    std::set<std::string> ids;
    const Counts media = received("media");
    if (auto it = media.find(chat); it != media.end())
      for (const auto& [m, n] : it->second) ids.insert(m);
    return ids;
  };
  const platform::UtcTime t{std::chrono::seconds(sent_at)};

  for (const bool backfill : {false, true}) {
    SCOPED_TRACE(backfill ? "backfill run" : "forward run");
    s.admin("POST", "__admin/reset");
    uid = s.seed_user(backfill ? "room-b@example.com" : "room-f@example.com");
    tokens = std::make_shared<qm::test::StandinTokens>(s);
    {
      qm::test::ScopedEnv staging_tmp("TMPDIR", small->string());
      platform::CancellationToken token;
      auto r =
          backfill ? run_whatsapp_backfill(ctx(), {}, root, std::nullopt, token) : forward(root);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->media_not_staged, 1u);
      for (const auto& [chat, ids] : want.media) {
        std::set<std::string> expected = ids;
        if (chat == jid) expected.erase(id);
        EXPECT_EQ(media_of(chat), expected) << chat;
      }
      const RunJson st = state();
      const qm::test::ClosedOver closed = qm::test::closed_over(st["whatsapp"]["ranges"], jid, t);
      EXPECT_TRUE(closed.windows.empty()) << closed.windows.front();
      EXPECT_TRUE(closed.others_closed) << "the other chats' windows close";
      if (st["whatsapp"]["chats"].contains(jid)) {
        EXPECT_FALSE(st["whatsapp"]["chats"][jid]["sync_complete"].get<bool>());
      }
    }
    auto later = forward(root);
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(later->media_not_staged, 0u);
    EXPECT_EQ(media_of(jid), want.media.at(jid));
  }
}

TEST_F(WaRunTest, BackfillGoesNewestFirstInBatchesOf500ThenSignalsCompletion) {
  const RunJson exp =
      generate("--seed 47 --messages 40 --wa-messages 1100 --wa-chats 6 --wa-media 4");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  platform::CancellationToken token;
  WaRunContext c = ctx();
  c.tally = std::make_shared<upload::RunTally>();
  auto r = run_whatsapp_backfill(c, {}, root, std::nullopt, token);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->messages_uploaded, want.total);
  EXPECT_EQ(c.tally->messages(), want.total);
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

// A damaged ChatStorage.sqlite (a leaf page of the message table unreadable): the read
// stops there. The forward run and the backfill send what they read, and then tell the
// person the store is damaged: no window of theirs is closed, no chat and no history
// marked complete, the resync mark kept; the messages never read are still to send.
TEST_F(WaRunTest, ADamagedStoreSendsWhatWasReadAndClosesNothing) {
  const RunJson exp =
      generate("--seed 49 --messages 40 --wa-messages 300 --wa-chats 3 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const std::string fid = exp["whatsapp"]["file_id"].get<std::string>();
  ASSERT_TRUE(qm::test::damage_leaf_page(fs::path(root) / fid.substr(0, 2) / fid, "ZWAMESSAGE"));
  const WantUpload want = want_upload(exp);
  for (const bool backfill : {false, true}) {
    SCOPED_TRACE(backfill ? "backfill" : "forward run");
    if (backfill) {
      uid = s.seed_user("bob@example.com");
      tokens = std::make_shared<qm::test::StandinTokens>(s);
    }
    history_posts.clear();
    const std::size_t closings_before = s.requests("whatsapp/chats/sync-complete").size();
    platform::CancellationToken token;
    auto r = backfill ? run_whatsapp_backfill(ctx(), {}, root, std::nullopt, token) : forward(root);
    ASSERT_FALSE(r.has_value()) << "a damaged store ends as a success";
    EXPECT_NE(r.error().message().find("ChatStorage.sqlite is damaged"), std::string::npos)
        << r.error().fmt();
    std::size_t sent = 0;
    for (const auto& [jid, ids] : received("messages")) sent += ids.size();
    EXPECT_GT(sent, 0u) << "what was read is sent";
    EXPECT_LT(sent, want.total);
    const RunJson st = state();
    ASSERT_FALSE(st["whatsapp"]["ranges"].empty());
    for (const auto& range : st["whatsapp"]["ranges"])
      EXPECT_EQ(range["status"], "in_progress") << range.dump();
    for (const auto& [jid, c] : st["whatsapp"]["chats"].items())
      EXPECT_FALSE(c["sync_complete"].get<bool>()) << jid;
    EXPECT_EQ(s.requests("whatsapp/chats/sync-complete").size(), closings_before);
    for (bool posted : history_posts) EXPECT_FALSE(posted);
    EXPECT_EQ(count("whatsapp/sync_complete"), 0u);
    if (!backfill) {
      auto store = WaCheckpointStore::open(ctx().cache_db_path);
      ASSERT_TRUE(store.has_value());
      EXPECT_TRUE(*store->read_forward_run(uid));
    }
  }
}

// A backfill whose message store failed after the service had stored the messages (every
// answer lost) leaves them there without their files. Trying the failed source again is
// another backfill: the service now reports those messages as its first, yet the files it
// lacks go up, and the run's result counts them.
TEST_F(WaRunTest, ABackfillTriedAgainAfterUnansweredStoresSendsTheFilesTheServiceLacks) {
  const RunJson exp =
      generate("--seed 67 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 9");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  ASSERT_FALSE(want.media.empty());
  s.admin("POST", "__admin/faults",
          {{"seed", 1},
           {"rates", {{"5xx", 1.0}}},
           {"endpoints", platform::Json::array({"whatsapp/store"})},
           {"after", 1.0}});
  platform::CancellationToken token;
  auto failed = run_whatsapp_backfill(ctx(), profile(), root, std::nullopt, token);
  ASSERT_FALSE(failed.has_value());
  s.admin("DELETE", "__admin/faults");
  ASSERT_EQ(held_of(received("messages"), want), want.total)
      << "stored before each answer was lost";
  ASSERT_TRUE(received("media").empty());

  std::size_t files = 0;
  for (const auto& [jid, ids] : want.media) files += ids.size();
  auto again = run_whatsapp_backfill(ctx(), profile(), root, std::nullopt, token);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  std::map<std::string, std::set<std::string>> media;
  for (const auto& [jid, ids] : received("media"))
    for (const auto& [id, n] : ids) media[jid].insert(id);
  EXPECT_EQ(media, want.media);
  EXPECT_EQ(again->media_uploaded.value_or(0), files) << "the result counts the files it sent";
  EXPECT_EQ(again->media_pending_retry, 0u);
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

// A message the service refuses as too large even alone (413) is left out and said,
// whether a forward run or the backfill sends it: every other message is stored once,
// no body the service refused is posted again unchanged, the message's file is not
// sent, and its chat stays open while the others close; the backfill does not call the
// history complete. Once the service takes larger bodies, the next run sends the message
// with its file and closes its chat.
TEST_F(WaRunTest, AMessageTooLargeForTheServiceIsLeftOutSaidAndSentOnceItFits) {
  const RunJson exp =
      generate("--seed 51 --messages 40 --wa-messages 80 --wa-chats 3 --wa-media 12");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const WantUpload want = want_upload(exp);
  std::string big_chat, big_id;
  std::int64_t big_pk = 0;
  for (const auto& c : exp["whatsapp"]["upload"]) {
    if (c["messages"].size() < 3) continue;
    for (const auto& m : c["messages"]) {
      if (m["filename"].is_null() || m["odd"] != "") continue;
      big_chat = c["chat_id"].get<std::string>();
      big_id = m["message_id"].get<std::string>();
      big_pk = m["z_pk"].get<std::int64_t>();
      break;
    }
    if (big_pk != 0) break;
  }
  ASSERT_NE(big_pk, 0) << "a chat with a message that carries a file";
  {
    const std::string fid = exp["whatsapp"]["file_id"].get<std::string>();
    auto db =
        db::Database::open((fs::path(root) / fid.substr(0, 2) / fid).string(), db::OpenOptions{});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE ZWAMESSAGE SET ZTEXT = '" + std::string(30000, 'z') +
                         "' WHERE Z_PK = " + std::to_string(big_pk)));
  }
  for (const bool backfill : {false, true}) {
    SCOPED_TRACE(backfill ? "backfill" : "forward run");
    if (backfill) {
      uid = s.seed_user("bob@example.com");
      tokens = std::make_shared<qm::test::StandinTokens>(s);
    }
    s.admin("POST", "__admin/config", platform::Json{{"max_body_bytes", 20000}});
    s.admin("DELETE", "__admin/requests");
    history_posts.clear();
    const std::size_t reports_before = events->payloads("wa-sync-message-event").size();
    platform::CancellationToken token;
    auto r = backfill ? run_whatsapp_backfill(ctx(), {}, root, std::nullopt, token) : forward(root);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->messages_left_out, 1u);
    std::uint64_t reported = 0;
    const auto reports = events->payloads("wa-sync-message-event");
    for (std::size_t i = reports_before; i < reports.size(); ++i) {
      reported += reports[i]["totalMessages"].get<std::uint64_t>();
      if (!reports[i]["messageIds"].is_array()) continue;
      for (const auto& id : reports[i]["messageIds"]) {
        EXPECT_NE(id, big_id);
      }
    }
    EXPECT_EQ(reported, want.total - 1) << "the message left out is not reported as stored";
    EXPECT_EQ(r->messages_new + 1, r->messages_synced);
    EXPECT_EQ(r->messages_uploaded, want.total - 1);
    const Counts messages = received("messages"), media = received("media");
    for (const auto& [jid, ids] : want.messages)
      for (const auto& id : ids) {
        const bool is_big = jid == big_chat && id == big_id;
        const std::int64_t n =
            messages.count(jid) && messages.at(jid).count(id) ? messages.at(jid).at(id) : 0;
        EXPECT_EQ(n, is_big ? 0 : 1) << jid << " " << id;
      }
    EXPECT_FALSE(media.count(big_chat) && media.at(big_chat).count(big_id)) << "its file";
    std::set<std::string> bodies;
    for (const auto& req : s.requests("whatsapp/store"))
      EXPECT_TRUE(bodies.insert(req["body_digest"].get<std::string>()).second)
          << "a body posted again unchanged: " << req["status"];
    const RunJson st = state();
    for (const auto& range : st["whatsapp"]["ranges"])
      EXPECT_EQ(range["status"], range["chatRef"] == big_chat ? "in_progress" : "complete")
          << range.dump();
    for (const auto& [jid, c] : st["whatsapp"]["chats"].items())
      EXPECT_EQ(c["sync_complete"].get<bool>(), jid != big_chat) << jid;
    EXPECT_EQ(count("whatsapp/sync_complete"), 0u) << "the history is not complete";
    for (bool posted : history_posts) EXPECT_FALSE(posted);

    s.admin("POST", "__admin/config", platform::Json{{"max_body_bytes", 104857600}});
    auto again = forward(root);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->messages_left_out, 0u);
    EXPECT_EQ(received("messages")[big_chat][big_id], 1);
    EXPECT_EQ(received("media")[big_chat][big_id], 1);
    EXPECT_TRUE(state()["whatsapp"]["chats"][big_chat]["sync_complete"].get<bool>());
    EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
  }
}

}  // namespace
}  // namespace qm::whatsapp
