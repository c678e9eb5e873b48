#include "app/startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "app/fake_app_handle.h"
#include "app/panic.h"
#include "auth/user_context.h"
#include "logging/log.h"
#include "support/test_env.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::WindowRequest;

std::string field_text(const logging::Record& r, std::string_view name) {
  const logging::Value* v = logging::field(r, name);
  return v != nullptr ? logging::value_text(*v) : "(absent)";
}

std::int64_t user_version(const fs::path& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr);
  std::int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

// A private home: configuration, data and temporary folders all inside it.
struct HomeFixture : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home.path() / "cfg").string()};
  test::ScopedEnv env_data{"XDG_DATA_HOME", (home.path() / "data").string()};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();

  void TearDown() override { auth::user_context::clear_session(); }
};

StartupConfig config_with(SessionLoader load, std::shared_ptr<platform::Clock> clock = nullptr) {
  return StartupConfig{"http://127.0.0.1:9", std::move(load), std::move(clock)};
}

SessionLoader no_session() {
  return [] {
    return auth::AuthResult<std::optional<auth::TokenSession>>(std::optional<auth::TokenSession>{});
  };
}

TEST_F(HomeFixture, SetupHookOnAFreshHome) {
  logging::Capture cap;
  Core core(config_with(no_session()));
  core.setup(app);
  core.shutdown();  // the bootstrap task has finished

  EXPECT_EQ(app->requests(), (std::vector<WindowRequest>{WindowRequest::SetMinSize900x700,
                                                         WindowRequest::Maximize}));

  // The migration ran on the cache database in the application-support folder.
  const fs::path db = home.path() / "cfg" / "com.harborvale.quillmark" / "quillmark.db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(user_version(db), 6);

  auto disk = cap.find("host disk space at startup");
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].target, "lifecycle");
  EXPECT_TRUE(field_text(disk[0], "free").ends_with(" GiB"));
  EXPECT_TRUE(field_text(disk[0], "total").ends_with(" GiB"));
  EXPECT_NE(field_text(disk[0], "backup_dir"), "(absent)");

  auto st = core.state();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->bootstrap_done->load());
  EXPECT_TRUE(st->wait_for_bootstrap(1h));
  EXPECT_FALSE(st->session->session.has_value());
  EXPECT_EQ(cap.find("no persisted session in keyring \u2014 user must sign in").size(), 1u);
  EXPECT_TRUE(cap.find("Session restored from keyring").empty());
}

TEST_F(HomeFixture, SetupWithoutAMainWindowSendsNoRequests) {
  app->main_window = false;
  Core core(config_with(no_session()));
  core.setup(app);
  core.shutdown();
  EXPECT_TRUE(app->requests().empty());
  EXPECT_TRUE(core.state());
}

TEST_F(HomeFixture, UnavailableBackupFolderCostsOneWarning) {
  // The default backup folder cannot be made: a plain file holds its name.
  test::write_file(home.path() / "Quillmark", "x");
  logging::Capture cap;
  Core core(config_with(no_session()));
  core.setup(app);
  core.shutdown();
  auto lines = cap.find("host disk space at startup: backup dir unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_NE(field_text(lines[0], "error"), "(absent)");
  EXPECT_TRUE(cap.find("host disk space at startup").empty());
  // Start-up goes on.
  EXPECT_TRUE(core.state()->bootstrap_done->load());
}

TEST_F(HomeFixture, BootstrapOutcomes) {
  const auto t0 = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1) + 12h;
  auto session = [&](std::optional<std::string> id, std::optional<std::string> name, auto expires) {
    auth::TokenSession s;
    s.access_token = "at";
    s.refresh_token = "rt";
    s.expires_utc = expires;
    s.device_id = "dev";
    s.user_id = std::move(id);
    s.user_name = std::move(name);
    return s;
  };
  struct Case {
    const char* what;
    SessionLoader load;
    const char* message;  // the line the outcome logs
    bool restored;
    std::string user_id;  // "Session restored" field
    std::string user;     // its debug form
    std::string expired;
  };
  const Case cases[] = {
      {"named session, expires later",
       [&] {
         return auth::AuthResult<std::optional<auth::TokenSession>>(
             std::optional(session("u-1", "ann@example.test", t0 + 1s)));
       },
       "Session restored from keyring", true, "u-1", "Some(\"ann@example.test\")", "false"},
      {"expiry equal to now",
       [&] {
         return auth::AuthResult<std::optional<auth::TokenSession>>(
             std::optional(session("u-2", std::nullopt, t0)));
       },
       "Session restored from keyring", true, "u-2", "None", "true"},
      {"no user id",
       [&] {
         return auth::AuthResult<std::optional<auth::TokenSession>>(
             std::optional(session(std::nullopt, std::nullopt, t0 - 1h)));
       },
       "Session restored from keyring", true, "-", "None", "true"},
      {"keychain error",
       [] {
         return auth::AuthResult<std::optional<auth::TokenSession>>(
             auth::AuthError::token_store("locked"));
       },
       "TokenStore::load failed at startup", false, "", "", ""},
      {"keychain job throws",
       []() -> auth::AuthResult<std::optional<auth::TokenSession>> {
         throw std::runtime_error("worker died");
       },
       "TokenStore::load failed at startup", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auth::user_context::clear_session();
    auto clock = std::make_shared<platform::ManualClock>(t0);
    logging::Capture cap;
    auto st = state::AppState::create(app, "http://127.0.0.1:9");
    bootstrap(st, c.load, *clock);
    EXPECT_TRUE(st->bootstrap_done->load()) << c.what;
    auto lines = cap.find(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(st->session->session.has_value(), c.restored) << c.what;
    if (c.restored) {
      EXPECT_EQ(lines[0].target, "lifecycle");
      EXPECT_EQ(field_text(lines[0], "user_id"), c.user_id) << c.what;
      EXPECT_EQ(field_text(lines[0], "user"), c.user) << c.what;
      EXPECT_EQ(field_text(lines[0], "access_token_expired"), c.expired) << c.what;
      EXPECT_EQ(auth::user_context::user_id_str(), c.user_id) << c.what;
    } else {
      EXPECT_EQ(lines[0].level, logging::Level::Warn);
      EXPECT_EQ(auth::user_context::user_id_str(), "none") << c.what;
    }
  }
  // The failed job names itself.
  logging::Capture cap;
  auto st = state::AppState::create(app, "http://127.0.0.1:9");
  bootstrap(st, cases[4].load, platform::ManualClock(t0));
  EXPECT_EQ(field_text(cap.find("TokenStore::load failed at startup").at(0), "error"),
            "keyring task failed: worker died");
}

// Someone who signs in while the keychain is still being read stays signed in: the
// restore does not put the account it read back in their place.
TEST_F(HomeFixture, SignInDuringTheRestoreIsKept) {
  const auto t0 = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1) + 12h;
  auto session_of = [&](const std::string& id) {
    auth::TokenSession s;
    s.access_token = "at-" + id;
    s.refresh_token = "rt-" + id;
    s.expires_utc = t0 + 1h;
    s.device_id = "dev";
    s.user_id = id;
    s.user_name = id;
    return s;
  };
  auth::user_context::clear_session();
  logging::Capture cap;
  auto st = state::AppState::create(app, "http://127.0.0.1:9");
  bootstrap(
      st,
      [&] {
        std::unique_lock lock(st->session->mu);
        st->session->session = session_of("bob");  // signed in meanwhile
        return auth::AuthResult<std::optional<auth::TokenSession>>(
            std::optional(session_of("ann")));
      },
      platform::ManualClock(t0));
  EXPECT_TRUE(st->bootstrap_done->load());
  ASSERT_TRUE(st->session->session.has_value());
  EXPECT_EQ(st->session->session->user_id, "bob");
  EXPECT_EQ(st->session->session->access_token, "at-bob");
  EXPECT_EQ(auth::user_context::user_id_str(), "none");
  EXPECT_TRUE(cap.find("Session restored from keyring").empty());
  EXPECT_EQ(cap.find("Session in keyring not restored \u2014 signed in during start-up").size(),
            1u);
}

TEST_F(HomeFixture, CommandsReachTheirBodiesAfterSetup) {
  Core core(config_with(no_session()));
  auto call = [&](std::string name, nlohmann::json args, bool* ok, nlohmann::ordered_json* body) {
    return core.dispatch({std::move(name), std::move(args), [=](bool o, nlohmann::ordered_json b) {
                            *ok = o;
                            *body = std::move(b);
                          }});
  };
  bool ok = true;
  nlohmann::ordered_json body;
  // Before the setup hook a known command is answered, not run.
  EXPECT_TRUE(call("open_external_url", {{"url", "https://example.test"}}, &ok, &body));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(app->opened().empty());

  core.setup(app);
  EXPECT_TRUE(call("open_external_url", {{"url", "ftp://example.test"}}, &ok, &body));
  core.shutdown();
  EXPECT_FALSE(ok);
  EXPECT_EQ(body["kind"], "Other");
  // A name the command table does not hold is left to the shell (its unknown command).
  EXPECT_FALSE(call("no_such_command", {}, &ok, &body));
}

TEST_F(HomeFixture, SecondInstanceBringsTheWindowForward) {
  Core core(config_with(no_session()));
  core.on_second_instance();  // before setup: nothing to show
  core.setup(app);
  core.shutdown();
  const auto before = app->requests().size();
  core.on_second_instance();
  auto req = app->requests();
  ASSERT_EQ(req.size(), before + 3);
  EXPECT_EQ(std::vector<WindowRequest>(req.begin() + before, req.end()),
            (std::vector<WindowRequest>{WindowRequest::Unminimize, WindowRequest::Show,
                                        WindowRequest::SetFocus}));
  core.on_exit();
}

TEST(Panic, LineNamesLocationAndPayloadKindButNotTheText) {
  struct Case {
    std::function<void()> body;
    const char* payload_type;
  };
  const Case cases[] = {
      {[] { throw "static text"; }, "&str"},
      {[] { throw std::string("owned text"); }, "String"},
      {[] { throw std::runtime_error("exception text"); }, "String"},
      {[] { throw 42; }, "other"},
  };
  for (const Case& c : cases) {
    logging::Capture cap;
    const int line = __LINE__ + 1;
    EXPECT_FALSE(run_catching_panic(c.body));
    auto recs = cap.find("panic caught");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
    EXPECT_EQ(recs[0].target, "panic");
    ASSERT_EQ(recs[0].fields.size(), 2u);
    EXPECT_EQ(recs[0].fields[0].name, "location");
    EXPECT_EQ(logging::value_text(recs[0].fields[0].value),
              "tests/app/startup_test.cpp:" + std::to_string(line));
    EXPECT_EQ(recs[0].fields[1].name, "payload_type");
    EXPECT_EQ(logging::value_text(recs[0].fields[1].value), c.payload_type);
    const std::string formatted = logging::format_line(recs[0], std::chrono::system_clock::now());
    EXPECT_EQ(formatted.find("text"), std::string::npos) << formatted;
  }
  EXPECT_TRUE(run_catching_panic([] {}));
}

TEST(StartLines, FieldsInOrder) {
  logging::Capture cap;
  log_start_lines(SystemFacts{"1.2.3", "linux", "6.1.0", "x86_64", "quillshell", "0.4.0", "h_1"});
  auto recs = cap.find("Quillmark started");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "lifecycle");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& f : recs[0].fields) got.emplace_back(f.name, logging::value_text(f.value));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"version", "1.2.3"},
                                                                   {"os", "linux"},
                                                                   {"os_version", "6.1.0"},
                                                                   {"arch", "x86_64"},
                                                                   {"quillshell", "0.4.0"},
                                                                   {"host_id", "h_1"}}));
  auto caps = cap.find("image processor capabilities");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(field_text(caps[0], "heic_feature"), "true");
}

TEST(UpdaterRule, PlaceholderKeyKeepsTheUpdaterOut) {
  {
    logging::Capture cap;
    EXPECT_FALSE(
        updater_allowed(R"({"plugins":{"updater":{"pubkey":"TODO_PROVIDE_SIGNING_KEY"}}})"));
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Warn);
    EXPECT_NE(recs[0].message.find("not registered: pubkey is still the Tern placeholder \u2014 "
                                   "auto-updates will NOT work for end users."),
              std::string::npos);
  }
  logging::Capture cap;
  EXPECT_TRUE(updater_allowed(R"({"plugins":{"updater":{"pubkey":"RWQ..."}}})"));
  EXPECT_TRUE(cap.records().empty());
}

TEST(DiskSpaceText, GibWithOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 GiB"},
      {1ull << 30, "1.0 GiB"},
      {(25ull << 30) / 2, "12.5 GiB"},
      {(1ull << 30) + (1ull << 29) / 10, "1.0 GiB"},
      {3ull << 40, "3072.0 GiB"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(gib_text(bytes), want) << bytes;
}

}  // namespace
}  // namespace qm::app
