#include "state/app_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/fake_app_handle.h"
#include "support/test_env.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// Long enough that a test hanging on it shows a real fault, never reached when correct.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

struct StateFixture : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home.path() / "cfg").string()};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<AppState> st = AppState::create(app, "https://api.example.test");
};

TEST(ApiBase, WithAndWithoutTrailingSlashGiveTheSameBase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://api.example.test", "https://api.example.test/"},
      {"https://api.example.test/", "https://api.example.test/"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_api_base(c.in), c.out) << c.in;
}

TEST_F(StateFixture, CreatedWithEveryServiceAndIdleSlots) {
  EXPECT_TRUE(st->session && st->auth && st->profile && st->device_manager && st->settings &&
              st->coordinator);
  EXPECT_TRUE(st->http);
  EXPECT_EQ(st->app.get(), app.get());
  EXPECT_FALSE(st->session->session.has_value());
  EXPECT_FALSE(st->sync_in_flight->load());
  EXPECT_FALSE(st->sync_cancel->token.has_value());
  EXPECT_FALSE(st->chat_list_cancel->token.has_value());
  EXPECT_TRUE(st->chat_list_cache->entries.empty());
  EXPECT_EQ(st->backup_counts_flights->in_flight(), 0u);
  EXPECT_FALSE(st->bootstrap_done->load());
  // The settings file lives in the configuration folder we pointed at.
  EXPECT_EQ(st->settings->path(), home.path() / "cfg" / "Quillmark" / "settings.json");
  EXPECT_EQ(st->http->options().timeout, 30s);
  EXPECT_EQ(st->http->options().connect_timeout, 10s);
}

TEST_F(StateFixture, WaitReturnsAtOnceAfterTheRestore) {
  st->mark_bootstrap_done();
  EXPECT_TRUE(st->wait_for_bootstrap(kForever));
}

TEST_F(StateFixture, WaitIsReleasedByTheRestore) {
  auto waiter = std::async(std::launch::async, [&] { return st->wait_for_bootstrap(kForever); });
  // Whether the waiter is already waiting or still before its first look, it must end
  // with the flag seen.
  st->mark_bootstrap_done();
  EXPECT_TRUE(waiter.get());
}

TEST_F(StateFixture, WaitGivesUpAfterItsLimitAndSeesNoSession) {
  EXPECT_FALSE(st->wait_for_bootstrap(20ms));
  EXPECT_FALSE(st->session->session.has_value());
  EXPECT_FALSE(st->bootstrap_done->load());
}

TEST_F(StateFixture, TwoWaitersAreReleasedByOneNotification) {
  std::promise<void> both_started;
  std::atomic<int> started{0};
  auto wait = [&] {
    if (++started == 2) both_started.set_value();
    return st->wait_for_bootstrap(kForever);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  both_started.get_future().wait();
  st->mark_bootstrap_done();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(Notifier, WakeBetweenTicketAndWaitIsNotLost) {
  // The window the waiter's second look guards: the restore finishes after the waiter
  // registered but before it began to wait.
  Notifier n;
  const auto t = n.ticket();
  n.notify_all();
  EXPECT_TRUE(n.wait(t, kForever));
}

TEST(Notifier, TicketTakenAfterTheWakeWaitsForTheNextOne) {
  Notifier n;
  n.notify_all();
  const auto t = n.ticket();
  EXPECT_FALSE(n.wait(t, 10ms));
}

}  // namespace
}  // namespace qm::state
