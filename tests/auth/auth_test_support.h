#pragma once
// Shared pieces of the account tests: an event sink that records
// events, and a fixture wiring the token service, the profile client and an in-memory
// keychain to the service stand-in, on a virtual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/fake_app_handle.h"
#include "app/startup.h"
#include "auth/auth_service.h"
#include "auth/token_store.h"
#include "auth/user_context.h"
#include "platform/clock.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "state/app_state.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::auth::testing {

// Records emitted events; can fail or hold emissions.
class RecordingSink final : public platform::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (fail_) throw std::runtime_error("window is gone");
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void set_fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  bool fail_ = false;
  bool held_ = false;
  int entered_ = 0;
};

// Puts an in-memory keychain in place of the Secret Service for one test.
class ScopedMemoryKeychain {
 public:
  ScopedMemoryKeychain() : store_(std::make_shared<platform::MemorySecretStore>()) {
    old_ = platform::set_secret_store(store_);
  }
  ~ScopedMemoryKeychain() { platform::set_secret_store(old_); }
  platform::MemorySecretStore& operator*() const { return *store_; }
  platform::MemorySecretStore* operator->() const { return store_.get(); }
  std::optional<std::string> item() const {
    return store_->peek(kKeychainService, kKeychainAccount);
  }

 private:
  std::shared_ptr<platform::MemorySecretStore> store_;
  std::shared_ptr<platform::SecretStore> old_;
};

inline const char* kEmail = "ada@example.com";
// The service's refresh route, as the request log names it.
inline constexpr const char* kRefresh = "v2/users/refresh";
inline const char* kPassword = "correct horse battery staple";

// The start-up restore as the program runs it: the bootstrap task with the keychain
// loader, putting the session into `slot`.
inline void restore_at_startup(std::shared_ptr<SessionSlot> slot, const platform::Clock& clock) {
  auto st = state::AppState::create(std::make_shared<test::FakeAppHandle>(), "http://127.0.0.1:9");
  st->session = std::move(slot);
  app::bootstrap(
      st, [] { return TokenStore::load(); }, clock);
}

class AuthServiceTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    user_context::clear_session();
    clock = std::make_shared<platform::ManualClock>(std::chrono::system_clock::now());
    settings = std::make_shared<SettingsService>(dir / "settings.json");
    http = std::make_shared<platform::HttpClient>();
    app = std::make_shared<RecordingSink>();
    coordinator = std::make_shared<AuthCoordinator>(app);
    auth = std::make_shared<AuthService>(api_base(), settings, http, coordinator, clock);
    slot = std::make_shared<SessionSlot>();
    profile = std::make_shared<UserProfileService>(api_base(), http, slot, auth);
  }

  // Seeds the account and signs it in; the session is in the slot and the keychain.
  TokenSession sign_in(platform::Json extra = platform::Json::object()) {
    user = service().seed_user(kEmail, kPassword, std::move(extra));
    auto s = auth->login(kEmail, kPassword);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().fmt());
    if (!s) return {};
    {
      std::unique_lock lock(slot->mu);
      slot->session = *s;
    }
    EXPECT_TRUE(TokenStore::save(*s).has_value());
    return *s;
  }

  std::optional<TokenSession> current() {
    std::shared_lock lock(slot->mu);
    return slot->session;
  }

  // Moves the session's expiry to `left` from the virtual now.
  void set_expiry_in(std::chrono::seconds left) {
    std::unique_lock lock(slot->mu);
    slot->session->expires_utc = clock->now() + left;
  }

  std::vector<std::string> event_reasons() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "auth://session-expired");
      out.push_back(payload.dump());
    }
    return out;
  }

  test::TempDir dir;
  ScopedMemoryKeychain keychain;
  std::shared_ptr<platform::ManualClock> clock;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<RecordingSink> app;
  std::shared_ptr<AuthCoordinator> coordinator;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<SessionSlot> slot;
  std::shared_ptr<UserProfileService> profile;
  platform::Json user;
};

}  // namespace qm::auth::testing
