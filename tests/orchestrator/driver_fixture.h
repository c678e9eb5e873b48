#pragma once
// A signed-in application state against the service stand-in, in private folders
// (home, configuration, temporary), with a recording event sink: the ground of the
// driver, command and run-history tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/fake_app_handle.h"
#include "auth/auth_test_support.h"
#include "db/cache_db.h"
#include "orchestrator/models.h"
#include "platform/json.h"
#include "state/app_state.h"
#include "support/recording_sink.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::test {

class DriverFixture : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"home", "cfg", "tmp"}) std::filesystem::create_directories(dir / d);
    state = state::AppState::create(app, api_base());
    state->mark_bootstrap_done();  // no session restore here: commands need not wait for one
  }
  void TearDown() override {
    if (state) state->stop_background_work();
  }

  // Seeds an account and signs it in; answers its user id.
  std::string sign_in(const std::string& email = "ann@example.com") {
    if (!users.contains(email)) users[email] = service().seed_user(email, "pw-1")["id"];
    auto s = state->auth->login(email, "pw-1");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().fmt());
    if (!s) return {};
    const std::string id = users[email];
    s->user_id = id;
    std::unique_lock lock(state->session->mu);
    state->session->session = *s;
    return id;
  }
  void sign_out() {
    std::unique_lock lock(state->session->mu);
    state->session->session.reset();
  }
  std::optional<std::string> session_user() {
    std::shared_lock lock(state->session->mu);
    if (!state->session->session) return std::nullopt;
    return state->session->session->user_id;
  }

  // The stages, sources and messages of the "orchestrator-progress" events so far.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& p : events->payloads("orchestrator-progress")) {
      out.push_back(p["stage"].get<std::string>() + "|" +
                    (p["currentSource"].is_null() ? "-" : p["currentSource"].get<std::string>()) +
                    "|" + p["message"].get<std::string>());
    }
    return out;
  }

  std::string cache_db() const { return db::cache_db_path().value(); }

  TempDir dir;
  ScopedEnv env_home{"HOME", (dir / "home").string()};
  ScopedEnv env_cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
  ScopedEnv env_tmp{"TMPDIR", (dir / "tmp").string()};
  auth::testing::ScopedMemoryKeychain keychain;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::map<std::string, std::string> users;  // e-mail -> id of the accounts seeded
};

// A source result with some counts, so a test can tell which step produced it.
inline orchestrator::SourceResult counted(std::uint64_t messages) {
  orchestrator::SourceResult r;
  r.messages_synced = messages;
  r.messages_new = messages;
  return r;
}

}  // namespace qm::test
