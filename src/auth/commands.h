#pragma once
// Bodies of the account commands "login", "logout", "get_current_session" and
// "get_user_profile". The dispatcher decodes the arguments, passes the services out of
// the application state and sends back the JSON result or the AppError.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_service.h"
#include "error/app_error.h"
#include "platform/cancel.h"
#include "platform/json.h"

namespace qm::auth::commands {

// "login" {email, password}: the session as the page sees it (no tokens).
Result<platform::Json> login(AuthService& auth, SessionSlot& session, const std::string& email,
                             const std::string& password);

// "logout": null. Cancels the sync in flight (the token stays in its slot), clears the
// user context, empties the session and deletes the keychain item. `sync_cancel_mu`
// guards `sync_cancel`; it is released before the session lock is taken.
Result<platform::Json> logout(SessionSlot& session, std::mutex& sync_cancel_mu,
                              const std::optional<platform::CancellationToken>& sync_cancel);

// "get_current_session": the session as the page sees it, or null. Calls
// `wait_for_bootstrap` first (it returns at once after the start-up restore, else waits
// at most 3 s). Never fails.
Result<platform::Json> get_current_session(SessionSlot& session,
                                           const std::function<void()>& wait_for_bootstrap);

// "get_user_profile": the profile object exactly as the service sent it, or null.
Result<platform::Json> get_user_profile(UserProfileService& profile);

}  // namespace qm::auth::commands
