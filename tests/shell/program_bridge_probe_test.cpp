// The real program's bridge against what another local process or another web page can
// send it: no token, a wrong one, a foreign Host (a rebinding name), a page on another
// loopback port (fetch, form, event stream, image of /local). Every such request is
// refused with 403, and the commands that change something leave no trace: the backup
// folder, the sign-in, the exported logs and the sync runs stay as they were.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <set>

#include "support/program_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A request as some other party sends it; the token and Host are filled in per case.
struct Probe {
  const char* what;
  // "right" sends the launch token in the header, "cookie" as the cookie the bridge
  // sets, "wrong" a token differing in its last character, "none" nothing.
  const char* credential;
  const char* host;  // nullptr: the bridge's own 127.0.0.1:<port>
  bool other_port_origin = false;
  const char* fetch_site = nullptr;
  const char* content_type = "application/json";
};

const Probe kProbes[] = {
    {"no token", "none", nullptr},
    {"wrong token", "wrong", nullptr},
    {"wrong token as cookie", "wrong-cookie", nullptr},
    {"rebinding name with the token", "right", "rebind.example.test"},
    {"rebinding name on the bridge's port with the cookie", "cookie", "localhost"},
    {"fetch from another loopback port", "cookie", nullptr, true, "same-site"},
    {"form from another loopback port", "cookie", nullptr, true, "same-site",
     "application/x-www-form-urlencoded"},
    {"image or event stream of another port's page", "cookie", nullptr, false, "same-site"},
    {"another site's page", "cookie", nullptr, false, "cross-site"},
};

class ProgramBridgeProbe : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    fs::create_directories(dir / "backups");
    service().seed_user("probe@example.com", "pw-probe-1");
    start_program();
    if (HasFatalFailure()) return;
    std::smatch m;
    const std::string url = program->url();
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=(\S+))")));
    port = std::stoi(m[1].str());
    token = m[2].str();
  }

  // One request with the probe's credentials and headers.
  httplib::Result send(const Probe& p, const std::string& method, const std::string& path,
                       const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers h;
    std::string wrong = token;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    const std::string cred = p.credential;
    if (cred == "right") h.emplace("X-Quillmark-Token", token);
    if (cred == "wrong") h.emplace("X-Quillmark-Token", wrong);
    if (cred == "cookie") h.emplace("Cookie", "quillmark_token=" + token);
    if (cred == "wrong-cookie") h.emplace("Cookie", "quillmark_token=" + wrong);
    if (p.host) h.emplace("Host", std::string(p.host) + ":" + std::to_string(port));
    if (p.other_port_origin) h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port + 1));
    if (p.fetch_site) h.emplace("Sec-Fetch-Site", p.fetch_site);
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, p.content_type);
  }

  int port = 0;
  std::string token;
};

TEST_F(ProgramBridgeProbe, ForeignRequestsAreRefusedAndLeaveNoTrace) {
  auto events = program->events();
  ASSERT_TRUE(events && events->wait_connected());
  auto login = program->call("login", {{"email", "probe@example.com"}, {"password", "pw-probe-1"}});
  ASSERT_EQ(login.status, 200) << login.body.dump();
  const json session = program->call("get_current_session").body;
  ASSERT_TRUE(session.is_object()) << session.dump();
  const json backup_dir = program->call("get_backup_dir").body;
  const json runs = program->call("list_sync_runs").body;
  const std::size_t requests_before = service().requests().size();

  const fs::path elsewhere = dir / "elsewhere";
  const fs::path stolen = dir / "stolen-logs.zip";
  const std::string sync_args = json{
      {"backupPath", (dir / "backups").string()},
      {"selection", {{"imessage", true}}},
      {"mode", "forward"}}.dump();
  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Call> calls = {
      {"POST", "/ipc/set_backup_dir", json{{"path", elsewhere.string()}}.dump()},
      {"POST", "/ipc/logout", "{}"},
      {"POST", "/ipc/export_logs", json{{"destinationPath", stolen.string()}}.dump()},
      {"POST", "/ipc/sync_all_sources", sync_args},
      {"GET", "/ipc/events", ""},
      {"GET", "/local?path=" + (dir / "home" / "photo.jpg").string(), ""},
      {"POST", "/shell/process/exit", R"({"code":0})"},
  };
  test::write_file(dir / "home" / "photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "JPEG");
  for (const Probe& p : kProbes) {
    for (const Call& c : calls) {
      auto r = send(p, c.method, c.path, c.body);
      ASSERT_TRUE(r) << p.what << " " << c.path << ": " << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 403) << p.what << " " << c.method << " " << c.path << ": " << r->body;
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "") << p.what;
    }
  }

  // Nothing happened: the program still answers, as the same person, with the same
  // backup folder, no exported file, no run and no call to the service.
  const auto still = program->call("get_current_session");
  ASSERT_EQ(still.status, 200);
  EXPECT_EQ(still.body, session);
  EXPECT_EQ(program->call("get_backup_dir").body, backup_dir);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(stolen));
  EXPECT_EQ(program->call("list_sync_runs").body, runs);
  std::set<std::string> later;
  const json log = service().requests();
  for (std::size_t i = requests_before; i < log.size(); ++i)
    later.insert(log[i].value("endpoint", ""));
  for (const std::string& e : later)
    EXPECT_TRUE(e == "users/profile" || e == "v2/users/refresh") << "the service saw " << e;
  for (const auto& e : events->events())
    EXPECT_NE(e.name, "orchestrator-progress") << e.data.dump();

  // The same calls with the page's own credentials do act, so the checks above can see
  // a trace when there is one.
  EXPECT_EQ(program->call("set_backup_dir", {{"path", elsewhere.string()}}).status, 200);
  EXPECT_NE(program->call("get_backup_dir").body, backup_dir);
  const auto exported = program->call("export_logs", {{"destinationPath", stolen.string()}});
  EXPECT_EQ(exported.status, 200) << exported.body.dump();
  EXPECT_TRUE(fs::exists(stolen));
  EXPECT_EQ(program->call("logout").status, 200);
  EXPECT_NE(program->call("get_current_session").body, session);
  EXPECT_EQ(program->stop(), 0) << test::read_file(dir / "stderr.txt");
}

}  // namespace
}  // namespace qm
