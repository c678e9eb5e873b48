#pragma once
// A signed-in application state against the service stand-in, in private folders
// (home, configuration, temporary), with a virtual clock for retries and the retry
// drain, for the tests of the iMessage sync service and runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/fake_app_handle.h"
#include "auth/auth_test_support.h"
#include "db/cache_db.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "state/app_state.h"
#include "support/recording_sink.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::test {

class SyncFixture : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "cfg");
    std::filesystem::create_directories(dir / "tmp");
    state = state::AppState::create(app, api_base());
    clock = std::make_shared<platform::ManualClock>(std::chrono::system_clock::now());
  }

  // Seeds an account and signs it in; answers its user id.
  std::string sign_in(const std::string& email = "ann@example.com") {
    platform::Json u = service().seed_user(email, "pw-1");
    auto s = state->auth->login(email, "pw-1");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().fmt());
    if (!s) return {};
    std::string id =
        u.contains("user") ? u["user"]["id"].get<std::string>() : u["id"].get<std::string>();
    if (!s->user_id) s->user_id = id;
    std::unique_lock lock(state->session->mu);
    state->session->session = *s;
    return id;
  }

  // Runs the fixture generator; answers its expected JSON.
  platform::Json generate(const std::filesystem::path& out, const std::string& args) {
    std::filesystem::create_directories(out);
    const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                            "/tests/standin/gen_backup.py' --out '" + out.string() +
                            "' --heic-source none " + args + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      if (e.path().string().ends_with(".expected.json"))
        return platform::Json::parse(*platform::read_whole_file(e.path()));
    }
    ADD_FAILURE() << "no expected file in " << out;
    return platform::Json::object();
  }

  // The stand-in's stored data of one user.
  platform::Json stored(const std::string& user_id) {
    platform::Json s = service().admin("GET", "state");
    return s["users"].contains(user_id) ? s["users"][user_id] : platform::Json::object();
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
  std::shared_ptr<platform::ManualClock> clock;
};

}  // namespace qm::test
