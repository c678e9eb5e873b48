#pragma once
// Token service, session-expiry coordinator and profile client. Minimal until the
// accounts work lands.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/models.h"
#include "auth/settings.h"
#include "platform/http_client_fwd.h"
#include "shell/app_handle.h"

namespace qm::auth {

// The signed-in session shared by every client: many readers or one writer.
struct SessionSlot {
  std::shared_mutex mu;
  std::optional<TokenSession> session;
};

class AuthCoordinator {
 public:
  explicit AuthCoordinator(std::shared_ptr<shell::AppHandle> app) : app_(std::move(app)) {}

 private:
  std::shared_ptr<shell::AppHandle> app_;
};

class AuthService {
 public:
  AuthService(std::string api_base, std::shared_ptr<SettingsService> settings,
              std::shared_ptr<platform::HttpClient> http, std::shared_ptr<AuthCoordinator> coordinator)
      : api_base_(std::move(api_base)),
        settings_(std::move(settings)),
        http_(std::move(http)),
        coordinator_(std::move(coordinator)) {}

 private:
  std::string api_base_;
  std::shared_ptr<SettingsService> settings_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<AuthCoordinator> coordinator_;
};

class UserProfileService {
 public:
  UserProfileService(std::string api_base, std::shared_ptr<platform::HttpClient> http,
                     std::shared_ptr<SessionSlot> session, std::shared_ptr<AuthService> auth)
      : api_base_(std::move(api_base)), http_(std::move(http)), session_(std::move(session)), auth_(std::move(auth)) {}

 private:
  std::string api_base_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<AuthService> auth_;
};

}  // namespace qm::auth
