#include "auth/commands.h"

#include "auth/token_store.h"
#include "auth/user_context.h"
#include "logging/log.h"

namespace qm::auth::commands {

Result<platform::Json> login(AuthService& auth, SessionSlot& session, const std::string& email,
                             const std::string& password) {
  auto signed_in = auth.login(email, password);
  if (!signed_in) return signed_in.error().to_app_error();
  const TokenSession s = std::move(*signed_in);
  {
    std::unique_lock lock(session.mu);
    session.session = s;
  }
  auto saved = TokenStore::save_async(s);
  if (!saved) return saved.error().to_app_error();
  logging::info("lifecycle", "Session started",
                {{"session_id", s.session_id.value_or("-")}, {"user", email}});
  return session_public_json(s);
}

Result<platform::Json> logout(SessionSlot& session, std::mutex& sync_cancel_mu,
                              const std::optional<platform::CancellationToken>& sync_cancel) {
  logging::info("lifecycle", "Session ended");
  {
    std::lock_guard lock(sync_cancel_mu);
    if (sync_cancel && !sync_cancel->is_cancelled()) {
      logging::info("lifecycle", "logout: cancelling in-flight sync before clearing the session");
      sync_cancel->cancel();
    }
  }
  user_context::clear_session();
  {
    std::unique_lock lock(session.mu);
    session.session.reset();
  }
  auto cleared = TokenStore::clear_async();
  if (!cleared) return cleared.error().to_app_error();
  return platform::Json(nullptr);
}

Result<platform::Json> get_current_session(SessionSlot& session,
                                           const std::function<void()>& wait_for_bootstrap) {
  if (wait_for_bootstrap) wait_for_bootstrap();
  std::optional<TokenSession> copy;
  {
    std::shared_lock lock(session.mu);
    copy = session.session;
  }
  if (!copy) return platform::Json(nullptr);
  return session_public_json(*copy);
}

Result<platform::Json> get_user_profile(UserProfileService& profile) {
  auto p = profile.get_full_profile();
  if (!p) return p.error().to_app_error();
  if (!*p) return platform::Json(nullptr);
  return (*p)->raw;
}

}  // namespace qm::auth::commands
