// The sync command, its cancellation and the run history through the real program's
// bridge, with its events, against the service stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "db/sqlite.h"
#include "support/headless_program.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SyncProgramTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(dir / d);
    keyring = std::make_unique<test::PrivateKeyring>(dir / "keyring");
    if (keyring->bus_address().empty()) GTEST_SKIP() << "no private D-Bus session with a keyring";
    user = service().seed_user("ann@example.com", "pw-1")["id"].get<std::string>();
  }

  std::map<std::string, std::string> env() {
    return test::headless_env(keyring->env(), dir.path(), api_base());
  }
  // Starts the program and follows its events.
  void start(const std::string& name) {
    program = std::make_unique<test::HeadlessProgram>(env(), dir / (name + ".stderr"));
    ASSERT_FALSE(program->url().empty()) << test::read_file(dir / (name + ".stderr"));
    events = program->events();
    ASSERT_TRUE(events);
  }
  void login() {
    auto r = program->call("login", {{"email", "ann@example.com"}, {"password", "pw-1"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  test::BridgeAnswer sync(const json& selection, const std::string& mode = "forward") {
    return program->call(
        "sync_all_sources",
        {{"backupPath", (dir / "backup").string()}, {"selection", selection}, {"mode", mode}});
  }
  test::BridgeAnswer sync_with(const fs::path& backup, const json& selection) {
    return program->call(
        "sync_all_sources",
        {{"backupPath", backup.string()}, {"selection", selection}, {"mode", "forward"}});
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& p : events->payloads("orchestrator-progress"))
      out.push_back(p["stage"].get<std::string>() + "|" +
                    (p["currentSource"].is_null() ? "-" : p["currentSource"].get<std::string>()) +
                    "|" + p["message"].get<std::string>());
    return out;
  }
  bool saw_all_complete(std::size_t n = 1) {
    return events->wait_for([n](const std::vector<test::BridgeEvent>& es) {
      std::size_t c = 0;
      for (const auto& e : es)
        if (e.name == "orchestrator-progress" && e.data["stage"] == "all_complete") ++c;
      return c >= n;
    });
  }
  // Polls the stand-in until `pred` holds; false when 20 s pass first.
  template <class Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The program's log lines that mention `what` (for failure messages).
  std::string log_lines(const std::string& what) {
    std::string out;
    const fs::path logs = dir / "cfg" / "Quillmark" / "logs";
    if (!fs::exists(logs)) return "(no logs)";
    for (const auto& e : fs::directory_iterator(logs)) {
      std::istringstream in(test::read_file(e.path()));
      for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out += line + "\n";
    }
    return out;
  }
  json service_runs() {
    json s = service().admin("GET", "state");
    return s["users"].contains(user) ? s["users"][user]["runs"] : json::array();
  }

  test::TempDir dir;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::unique_ptr<test::HeadlessProgram> program;
  std::unique_ptr<test::EventReader> events;
  std::string user;
};

// A generated phone backup under `dir/backup` (its folder) and a Mac home in place of
// the program's home.
fs::path generate(const fs::path& out, const std::string& args) {
  fs::create_directories(out);
  const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                          "/tests/standin/gen_backup.py' --out '" + out.string() +
                          "' --heic-source none --messages 12 --chats 3 " + args + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : fs::directory_iterator(out))
    if (e.is_directory()) return e.path();
  return out;
}

TEST_F(SyncProgramTest, APhoneBackupAndTheMacStoreRunOnGeneratedData) {
  const fs::path backup = generate(dir / "gen-phone", "--seed 5 --udid phone");
  const fs::path mac = generate(dir / "gen-mac", "--seed 6 --kind mac-home");
  fs::rename(mac / "Library", dir / "home" / "Library");
  start("data");
  login();
  auto r = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()},
       {"selection", {{"imessage", true}, {"whatsapp", false}, {"macMessages", true}}},
       {"mode", "forward"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (const char* k : {"imessage", "macMessages"}) {
    EXPECT_EQ(r.body[k]["success"], true) << k << " " << r.body[k].dump();
    EXPECT_GT(r.body[k]["messagesSynced"].get<int>(), 0) << k;
  }
  ASSERT_TRUE(saw_all_complete());
  EXPECT_EQ(
      progress(),
      (std::vector<std::string>{
          "starting|-|Starting sync", "source_starting|imessage|Starting iMessage sync",
          "source_complete|imessage|iMessage sync complete",
          "source_starting|imessage|Starting Mac Messages sync",
          "source_complete|imessage|Mac Messages sync complete", "all_complete|-|Sync finished"}));
  EXPECT_FALSE(events->payloads("sync-progress").empty());
  json stored = service().admin("GET", "state")["users"][user]["imessages"]["chats"];
  EXPECT_FALSE(stored.empty());
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; })) << log_lines("run-history");
  EXPECT_EQ(service_runs()[0]["sources"].size(), 2u);
}

// The WhatsApp step runs the real WhatsApp run: the backup's chats reach the service
// under this account, each message once, and a second run sends no message again.
TEST_F(SyncProgramTest, TheWhatsAppStepStoresTheBackupsChatsOnce) {
  const fs::path backup = generate(dir / "gen-wa", "--seed 9 --udid phone --with-whatsapp");
  start("whatsapp");
  login();
  const json selection = {{"imessage", false}, {"whatsapp", true}, {"gallery", false}};
  auto r = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()}, {"selection", selection}, {"mode", "forward"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["whatsapp"]["success"], true) << r.body["whatsapp"].dump();
  EXPECT_GT(r.body["whatsapp"]["messagesSynced"].get<int>(), 0) << r.body["whatsapp"].dump();
  auto received = [&] {
    return service().admin("GET", "state")["users"][user]["received"]["whatsapp"]["messages"];
  };
  const json first = received();
  ASSERT_FALSE(first.empty());
  for (const auto& [jid, counts] : first.items())
    for (const auto& [id, n] : counts.items()) EXPECT_EQ(n.get<int>(), 1) << jid << " " << id;

  auto again = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()}, {"selection", selection}, {"mode", "forward"}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["whatsapp"]["success"], true) << again.body["whatsapp"].dump();
  // Compared as plain objects: the stand-in lists chats in no fixed order.
  EXPECT_EQ(nlohmann::json::parse(received().dump()), nlohmann::json::parse(first.dump()));
}

// The photo step builds the real photo run: the generated library's photos reach the
// service under this account, and a second run sends none again.
TEST_F(SyncProgramTest, ThePhotoStepUploadsTheBackupsPhotosOnce) {
  const fs::path backup =
      generate(dir / "gen-photos", "--seed 8 --udid phone --with-photos --photos-count 6");
  start("photos");
  login();
  const json selection = {{"imessage", false}, {"whatsapp", false}, {"gallery", true}};
  auto r = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()}, {"selection", selection}, {"mode", "forward"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["gallery"]["success"], true) << r.body["gallery"].dump();
  const int uploaded = r.body["gallery"]["mediaUploaded"].get<int>();
  EXPECT_GT(uploaded, 0) << r.body["gallery"].dump();
  const json held = service().admin("GET", "gallery/" + user)["asset_ids"];
  EXPECT_EQ(held.size(), static_cast<std::size_t>(uploaded)) << held.dump();

  auto again = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()}, {"selection", selection}, {"mode", "forward"}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["gallery"]["success"], true) << again.body["gallery"].dump();
  EXPECT_EQ(again.body["gallery"].value("mediaUploaded", 0), 0) << again.body["gallery"].dump();
  EXPECT_EQ(service().admin("GET", "gallery/" + user)["asset_ids"].size(), held.size());
}

TEST_F(SyncProgramTest, CancelDuringIMessageSkipsTheLaterSources) {
  const fs::path backup = generate(dir / "gen-phone", "--seed 7 --udid phone");
  start("cancel-im");
  login();
  service().script("imessages/sync-state", json::array({{{"hold", "state"}}}));
  auto first = std::async(std::launch::async, [&] {
    return program->call(
        "sync_all_sources",
        {{"backupPath", backup.string()},
         {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}}},
         {"mode", "forward"}});
  });
  ASSERT_TRUE(service().wait_for_requests("imessages/sync-state"));
  EXPECT_EQ(program->call("cancel_sync").body, true);
  service().admin("POST", "gates/state/open");
  auto r = first.get();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (const char* k : {"imessage", "whatsapp", "gallery"}) {
    EXPECT_EQ(r.body[k]["attempted"], true) << k;
    EXPECT_EQ(r.body[k]["error"], "cancelled") << k;
  }
  ASSERT_TRUE(saw_all_complete());
  const auto p = progress();
  ASSERT_GE(p.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(p.end() - 4, p.end()),
            (std::vector<std::string>{"source_failed|imessage|iMessage sync cancelled",
                                      "source_failed|whatsapp|WhatsApp sync cancelled before start",
                                      "source_failed|gallery|Gallery sync cancelled before start",
                                      "all_complete|-|Sync finished"}));
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; })) << log_lines("run-history");
  EXPECT_EQ(service_runs()[0]["sources"][0]["error"], "cancelled");
}

TEST_F(SyncProgramTest, ArgumentsThatDoNotDecodeAreRefusedBeforeTheRun) {
  start("args");
  for (
      const std::string body :
      {R"({"backupPath":"/b","selection":{"imessage":true},"mode":"forward"})",
       R"({"backupPath":"/b","selection":{"imessage":true,"imessage":false,"whatsapp":false},"mode":"forward"})",
       R"({"backupPath":"/b","selection":{"imessage":1,"whatsapp":false},"mode":"forward"})",
       R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":"both"})"}) {
    test::BridgeAnswer r = program->call_text("sync_all_sources", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body.dump();
  }
  EXPECT_TRUE(progress().empty());
}

TEST_F(SyncProgramTest, AProfileLostByTransportFailsTheSourcesAsNetwork) {
  start("transport");
  login();
  service().script("users/profile", json::array({{{"action", "drop"}, {"times", -1}}}));
  auto r = sync({{"imessage", true}, {"whatsapp", false}, {"gallery", true}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["imessage"]["errorKind"], "network");
  EXPECT_EQ(r.body["gallery"]["errorKind"], "network");
  EXPECT_EQ(r.body["whatsapp"]["attempted"], false);
  EXPECT_EQ(r.body["macMessages"]["attempted"], false);
  ASSERT_TRUE(saw_all_complete());
  EXPECT_EQ(progress(),
            (std::vector<std::string>{"starting|-|Starting sync", "all_complete|-|Sync finished"}));
  EXPECT_FALSE(program->call("get_current_session").body.is_null());
}

TEST_F(SyncProgramTest, AProfileRefusedWith403SignsOut) {
  start("forbidden");
  login();
  service().script("users/profile",
                   json::array({{{"status", 403}, {"body", {{"detail", "no"}}}, {"times", -1}}}));
  auto r = sync({{"imessage", false}, {"whatsapp", true}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["whatsapp"]["error"].get<std::string>().starts_with("Profile fetch failed: "));
  EXPECT_TRUE(r.body["whatsapp"]["errorKind"].is_null());
  EXPECT_TRUE(events->wait_for([](const auto& es) {
    for (const auto& e : es)
      if (e.name == "auth://session-expired") return true;
    return false;
  }));
  EXPECT_TRUE(program->call("get_current_session").body.is_null());
}

TEST_F(SyncProgramTest, ADuplicateIsAnsweredAtOnceAndCancelSkipsTheRest) {
  start("cancel");
  login();
  service().script("users/profile", json::array({{{"hold", "profile"}}}));
  auto first = std::async(std::launch::async, [&] {
    return sync({{"imessage", true}, {"whatsapp", true}, {"gallery", true}});
  });
  ASSERT_TRUE(service().wait_for_requests("users/profile"));
  auto dup = sync({{"imessage", true}, {"whatsapp", false}});
  ASSERT_EQ(dup.status, 200);
  for (const char* k : {"imessage", "whatsapp", "gallery", "macMessages"})
    EXPECT_EQ(dup.body[k]["attempted"], false) << k;
  EXPECT_EQ(program->call("cancel_sync").body, true);
  EXPECT_EQ(program->call("cancel_sync").body, false);
  service().admin("POST", "gates/profile/open");
  auto r = first.get();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (const char* k : {"imessage", "whatsapp", "gallery"}) {
    EXPECT_EQ(r.body[k]["attempted"], true) << k;
    EXPECT_EQ(r.body[k]["error"], "cancelled") << k;
  }
  ASSERT_TRUE(saw_all_complete());
  EXPECT_EQ(progress(),
            (std::vector<std::string>{"starting|-|Starting sync",
                                      "source_failed|imessage|iMessage sync cancelled before start",
                                      "source_failed|whatsapp|WhatsApp sync cancelled before start",
                                      "source_failed|gallery|Gallery sync cancelled before start",
                                      "all_complete|-|Sync finished"}));
  // The cancelled run is recorded and reaches the service.
  ASSERT_TRUE(service().wait_for_requests("sync-runs")) << log_lines("run-history");
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; }));
  json run = service_runs()[0];
  EXPECT_EQ(run["sources"].size(), 3u);
  EXPECT_EQ(run["sources"][2]["error"], "cancelled");
}

// The first command after a launch may come before the session is back from the
// keychain: the run waits for it instead of failing as signed out.
TEST_F(SyncProgramTest, ASyncRightAfterLaunchRunsUnderTheRestoredSession) {
  start("before");
  login();
  events.reset();
  EXPECT_EQ(program->stop(), 0);
  program = std::make_unique<test::HeadlessProgram>(env(), dir / "after.stderr");
  ASSERT_FALSE(program->url().empty()) << test::read_file(dir / "after.stderr");
  auto r = sync({{"imessage", false}, {"whatsapp", false}, {"gallery", true}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["gallery"]["attempted"], true) << r.body.dump();
  EXPECT_FALSE(r.body["gallery"]["error"].is_string() &&
               r.body["gallery"]["error"].get<std::string>().starts_with("Profile fetch failed"))
      << r.body.dump();
  EXPECT_FALSE(program->call("get_current_session").body.is_null());
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; })) << log_lines("run-history");
}

TEST_F(SyncProgramTest, AWaitingRecordGoesUpAtTheNextLaunch) {
  start("first");
  login();
  service().script("sync-runs", json::array({{{"status", 503}, {"body", "down"}, {"times", -1}}}),
                   "POST");
  auto r = sync({{"imessage", false}, {"whatsapp", false}, {"gallery", true}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(service().wait_for_requests("sync-runs", 2)) << log_lines("run-history");
  auto listed = program->call("list_sync_runs", {{"limit", 50}});
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);  // from the outbox
  const std::string run_id = listed.body[0]["runId"];
  events.reset();
  EXPECT_EQ(program->stop(), 0);
  EXPECT_TRUE(service_runs().empty());

  service().admin("DELETE", "script");
  service().admin("DELETE", "requests");
  start("second");
  ASSERT_TRUE(service().wait_for_requests("sync-runs")) << log_lines("run-history");
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; }));
  EXPECT_EQ(service_runs()[0]["runId"], run_id);
}

// Headless programs are not single-instance: two may run on one home. The second's start
// leaves the run the first is making alone (its row stays 'running', the first finishes
// it); the run of a program killed on the way is still settled by the next start.
TEST_F(SyncProgramTest, AnotherProgramsStartLeavesARunGoingOnAlone) {
  const fs::path backup = generate(dir / "gen-phone", "--seed 7 --udid phone");
  auto statuses = [&] {
    std::vector<std::string> out;
    auto db =
        db::Database::open((dir / "cfg" / "com.harborvale.quillmark" / "quillmark.db").string());
    EXPECT_TRUE(db);
    if (!db) return out;
    auto st = db->prepare("SELECT push_status FROM sync_runs ORDER BY started_at");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false)) out.push_back(st->row().text(0).value_or("?"));
    return out;
  };
  const json selection = {{"imessage", true}, {"whatsapp", false}};
  start("first");
  login();
  service().script("imessages/sync-state", json::array({{{"hold", "going"}}}));
  auto going = std::async(std::launch::async, [&] { return sync_with(backup, selection); });
  ASSERT_TRUE(service().wait_for_requests("imessages/sync-state"));
  ASSERT_EQ(statuses(), std::vector<std::string>{"running"});
  {
    test::HeadlessProgram second(env(), dir / "second.stderr");
    ASSERT_FALSE(second.url().empty()) << test::read_file(dir / "second.stderr");
    // Its start is done once it answers.
    ASSERT_EQ(second.call("get_backup_dir").status, 200);
    EXPECT_EQ(statuses(), std::vector<std::string>{"running"}) << log_lines("run-history");
    EXPECT_EQ(second.stop(), 0);
  }
  service().admin("POST", "gates/going/open");
  auto r = going.get();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["imessage"]["success"], true) << r.body.dump();
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 1; })) << log_lines("run-history");
  EXPECT_EQ(service_runs()[0]["sources"][0]["success"], true) << service_runs().dump();
  EXPECT_TRUE(eventually([&] { return statuses().empty(); })) << log_lines("run-history");

  // Killed on the way: nobody holds its run any more, and the next start settles it.
  service().admin("DELETE", "requests");
  service().script("imessages/sync-state", json::array({{{"hold", "killed"}}}));
  auto killed = std::async(std::launch::async, [&] { return sync_with(backup, selection); });
  ASSERT_TRUE(service().wait_for_requests("imessages/sync-state"));
  ASSERT_EQ(statuses(), std::vector<std::string>{"running"});
  events.reset();
  program->kill_now();
  killed.get();
  service().admin("POST", "gates/killed/open");
  start("third");
  ASSERT_TRUE(eventually([&] { return service_runs().size() == 2; })) << log_lines("run-history");
  EXPECT_TRUE(eventually([&] { return statuses().empty(); })) << log_lines("run-history");
}

// The service's view of both message sources after a run: every stored chat with its
// cursor; a source the service fails keeps empty lists and flags the view; signed out,
// nothing is asked and the view is empty.
TEST_F(SyncProgramTest, TheServerSyncStateShowsWhatTheRunStored) {
  const fs::path backup = generate(dir / "gen-state", "--seed 11 --udid phone --with-whatsapp");
  start("state");
  login();
  auto r = sync_with(backup, {{"imessage", true}, {"whatsapp", true}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["imessage"]["success"], true) << r.body.dump();
  ASSERT_EQ(r.body["whatsapp"]["success"], true) << r.body.dump();
  const json stored = service().admin("GET", "state")["users"][user];
  const auto chat_ids = [](const json& chats) {
    std::set<std::string> out;
    for (const auto& [id, chat] : chats.items()) out.insert(id);
    return out;
  };
  const auto entry_ids = [](const json& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e["chatId"].get<std::string>());
    return out;
  };

  service().admin("DELETE", "requests");
  auto view = program->call("get_server_chat_sync_state", json::object());
  ASSERT_EQ(view.status, 200) << view.body.dump();
  EXPECT_EQ(view.body["fetchFailed"], false);
  ASSERT_FALSE(view.body["imessage"].empty());
  ASSERT_FALSE(view.body["whatsapp"].empty());
  EXPECT_EQ(entry_ids(view.body["imessage"]), chat_ids(stored["imessages"]["chats"]));
  EXPECT_EQ(entry_ids(view.body["whatsapp"]), chat_ids(stored["whatsapp"]["chats"]));
  for (const char* source : {"imessage", "whatsapp"}) {
    for (const auto& e : view.body[source]) {
      SCOPED_TRACE(e.dump());
      ASSERT_TRUE(e.contains("syncedThrough"));
      EXPECT_TRUE(e["syncedThrough"].get<std::string>().ends_with("+00:00"));
      EXPECT_EQ(e.contains("lastId"), std::string(source) == "imessage");
    }
  }
  EXPECT_TRUE(view.body["imessageRanges"].is_array());
  EXPECT_TRUE(view.body["whatsappRanges"].is_array());
  // iMessage is asked first, then WhatsApp.
  const json asked = service().requests();
  std::vector<std::string> order;
  for (const auto& q : asked)
    if (q["endpoint"].get<std::string>().ends_with("sync-state")) order.push_back(q["endpoint"]);
  EXPECT_EQ(order, (std::vector<std::string>{"imessages/sync-state", "whatsapp/sync-state"}));

  // WhatsApp failing on every attempt: its lists are empty, iMessage's are as before.
  service().script("whatsapp/sync-state",
                   json::array({{{"status", 503}, {"body", "busy"}, {"times", 4}}}));
  auto half = program->call("get_server_chat_sync_state", json::object());
  ASSERT_EQ(half.status, 200) << half.body.dump();
  EXPECT_EQ(half.body["fetchFailed"], true);
  EXPECT_EQ(half.body["imessage"], view.body["imessage"]);
  EXPECT_EQ(half.body["imessageRanges"], view.body["imessageRanges"]);
  EXPECT_EQ(half.body["whatsapp"], json::array());
  EXPECT_EQ(half.body["whatsappRanges"], json::array());
  EXPECT_EQ(service().count_requests("whatsapp/sync-state"), 5u);  // the first view's + 4
  // The log is written by its own thread: wait for the line.
  EXPECT_TRUE(eventually([&] {
    return log_lines("whatsapp fetch failed").find("HTTP 503") != std::string::npos;
  })) << log_lines("sync_state");

  // Signed out: no request, both sources empty, the command still answers.
  ASSERT_EQ(program->call("logout", json::object()).status, 200);
  service().admin("DELETE", "requests");
  auto out = program->call("get_server_chat_sync_state", json::object());
  ASSERT_EQ(out.status, 200) << out.body.dump();
  EXPECT_EQ(out.body, json::parse(R"({"imessage":[],"whatsapp":[],"imessageRanges":[],)"
                                  R"("whatsappRanges":[],"fetchFailed":true})"));
  EXPECT_EQ(service().count_requests("imessages/sync-state"), 0u);
  EXPECT_EQ(service().count_requests("whatsapp/sync-state"), 0u);
}

}  // namespace
}  // namespace qm
