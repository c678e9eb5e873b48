// The two counting commands through the real program's bridge against the service
// stand-in, on a generated phone backup with iMessage and WhatsApp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "support/headless_program.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::picker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CountsProgram : public qm::test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"home", "cfg", "tmp", "gen"}) fs::create_directories(dir / d);
    keyring = std::make_unique<qm::test::PrivateKeyring>(dir / "keyring");
    if (keyring->bus_address().empty()) GTEST_SKIP() << "no private D-Bus session with a keyring";
    service().seed_user("ann@example.com", "pw-1");
    const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                            "/tests/standin/gen_backup.py' --out '" + (dir / "gen").string() +
                            "' --heic-source none --messages 60 --chats 6 --with-whatsapp "
                            "--wa-chats 6 --wa-messages 80 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const auto& e : fs::directory_iterator(dir / "gen")) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) backup = e.path();
      if (name.ends_with(".expected.json")) expected = json::parse(qm::test::read_file(e.path()));
    }
    ASSERT_FALSE(backup.empty());
    auto e = keyring->env();
    e["HOME"] = (dir / "home").string();
    e["XDG_CONFIG_HOME"] = (dir / "cfg").string();
    e["TMPDIR"] = (dir / "tmp").string();
    e["QUILLMARK_API_BASE"] = api_base();
    e["QUILLMARK_LOG"] = "debug";
    e["TZ"] = "UTC";
    program = std::make_unique<qm::test::HeadlessProgram>(e, dir / "stderr.txt");
    ASSERT_FALSE(program->url().empty()) << qm::test::read_file(dir / "stderr.txt");
  }
  void login() {
    auto r = program->call("login", {{"email", "ann@example.com"}, {"password", "pw-1"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  qm::test::BridgeAnswer count(const char* command = "count_backup_messages") {
    return program->call(command, {{"backupPath", backup.string()}});
  }
  // How many of the program's log lines hold `what`.
  std::size_t log_count(const std::string& what) {
    std::size_t n = 0;
    const fs::path logs = dir / "cfg" / "Quillmark" / "logs";
    if (!fs::exists(logs)) return 0;
    for (const auto& e : fs::directory_iterator(logs)) {
      std::istringstream in(qm::test::read_file(e.path()));
      for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) ++n;
    }
    return n;
  }
  // Both sources with every message and medium counted as new.
  static void all_new(const json& counts) {
    for (const char* source : {"imessage", "whatsapp"}) {
      const json& c = counts[source];
      ASSERT_TRUE(c.is_object()) << source << " " << counts.dump();
      EXPECT_GT(c["total"].get<std::int64_t>(), 0) << source;
      EXPECT_EQ(c["new"], c["total"]) << source;
      EXPECT_EQ(c["newMedia"], c["totalMedia"]) << source;
    }
  }

  qm::test::TempDir dir;
  std::unique_ptr<qm::test::PrivateKeyring> keyring;
  std::unique_ptr<qm::test::HeadlessProgram> program;
  fs::path backup;
  json expected;
};

TEST_F(CountsProgram, SignedOutBothCommandsStillAnswerWithEverythingNew) {
  auto r = count();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  all_new(r.body);
  auto fresh = count("count_new_content");
  ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_EQ(fresh.body, (json{{"imessageMessages", r.body["imessage"]["new"]},
                              {"imessageMedia", r.body["imessage"]["newMedia"]},
                              {"whatsappMessages", r.body["whatsapp"]["new"]},
                              {"whatsappMedia", r.body["whatsapp"]["newMedia"]},
                              {"photos", 0}}));
  EXPECT_EQ(service().count_requests("users/profile"), 0u);
}

TEST_F(CountsProgram, FiftyConcurrentCountsShareOneProfileAndOnePairOfSyncStates) {
  login();
  service().admin("DELETE", "requests");
  service().script("users/profile", json::array({{{"hold", "counts"}}}));
  std::vector<std::future<qm::test::BridgeAnswer>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return count(); }));
  // Every call has reached the command before the one computation may go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_count("count_backup_messages: request") < 50 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(log_count("count_backup_messages: request"), 50u);
  ASSERT_TRUE(service().wait_for_requests("users/profile"));
  service().admin("POST", "gates/counts/open");
  std::vector<json> answers;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_EQ(r.status, 200) << r.body.dump();
    answers.push_back(r.body);
  }
  for (const json& a : answers) EXPECT_EQ(a, answers.front());
  all_new(answers.front());
  EXPECT_EQ(service().count_requests("users/profile"), 1u);
  EXPECT_EQ(service().count_requests("imessages/sync-state"), 1u);
  EXPECT_EQ(service().count_requests("whatsapp/sync-state"), 1u);
  EXPECT_EQ(log_count("[PERF] count_backup_messages total"), 1u);
}

TEST_F(CountsProgram, AFailedSyncStateFetchCountsEverythingNew) {
  login();
  // The service holds every chat up to far in the future: nothing is new.
  json im = json::array(), wa = json::array();
  for (const json& c : expected["picker"]["imessage"])
    im.push_back({{"chatId", c["chatId"]}, {"lastId", 1'000'000'000}});
  for (const json& c : expected["whatsapp"]["picker"])
    wa.push_back({{"chatJid", c["chatId"]}, {"syncedThrough", "2200-01-01T00:00:00Z"}});
  service().script(
      "imessages/sync-state",
      json::array({{{"status", 200}, {"body", {{"checkpoints", im}, {"ranges", json::array()}}}}}));
  service().script(
      "whatsapp/sync-state",
      json::array({{{"status", 200}, {"body", {{"checkpoints", wa}, {"ranges", json::array()}}}}}));
  auto held = count();
  ASSERT_EQ(held.status, 200) << held.body.dump();
  for (const char* source : {"imessage", "whatsapp"}) {
    EXPECT_EQ(held.body[source]["new"], 0) << source << held.body.dump();
    EXPECT_EQ(held.body[source]["newMedia"], 0) << source;
  }
  for (const char* ep : {"imessages/sync-state", "whatsapp/sync-state"})
    service().script(ep, json::array({{{"status", 404}, {"body", {{"detail", "gone"}}}}}));
  auto failed = count();
  ASSERT_EQ(failed.status, 200) << failed.body.dump();
  all_new(failed.body);
  EXPECT_EQ(failed.body["imessage"]["total"], held.body["imessage"]["total"]);
  EXPECT_EQ(failed.body["whatsapp"]["total"], held.body["whatsapp"]["total"]);
}

}  // namespace
}  // namespace qm::picker
