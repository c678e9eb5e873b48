#pragma once
// The client of the user's profile: fetches it, copies the user's id and name into the
// session and the log's user context, and sets the per-source "sync_complete" flags.
// Every request follows the token service's 401 rule (auth/auth_service.h).
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_coordinator.h"
#include "auth/auth_error.h"
#include "auth/models.h"
#include "platform/http_client_fwd.h"

namespace qm::auth {

class AuthService;

enum class SyncSource { IMessage, WhatsApp };
// "imessages", "whatsapp".
const char* sync_source_name(SyncSource s);

class UserProfileService {
 public:
  UserProfileService(std::string api_base, std::shared_ptr<platform::HttpClient> http,
                     std::shared_ptr<SessionSlot> session, std::shared_ptr<AuthService> auth);

  // The profile (always present on success). Fills in the session's user id and name
  // when they are missing and saves the session when it changed. May end the session
  // (account gone, or a second 401), so callers read the session again after a failure.
  AuthResult<std::optional<UserProfileResponse>> get_full_profile();
  // POST "<source>/sync_complete" {"source","is_complete"}.
  AuthResult<void> update_sync_complete(SyncSource source, bool is_complete);

  // One request each, without token handling.
  AuthResult<UserProfileResponse> send_profile_request(const std::string& token);
  AuthResult<void> send_sync_complete_request(const std::string& token, SyncSource source,
                                              bool is_complete);
  // Ends the session as "account_deleted" when `e` is UserNotFound; otherwise nothing.
  void check_unauthorized(const AuthError& e);

 private:
  AuthResult<UserProfileResponse> get_profile_raw();

  std::string api_base_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<AuthService> auth_;
};

}  // namespace qm::auth
