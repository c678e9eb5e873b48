#include "auth/session_restore.h"

#include "auth/token_store.h"
#include "auth/user_context.h"
#include "logging/log.h"

namespace qm::auth {

RestoreOutcome restore_session(SessionSlot& slot, std::chrono::system_clock::time_point now) {
  constexpr const char* kTarget = "quillmark::bootstrap";
  auto loaded = TokenStore::load_async();
  if (!loaded) {
    logging::warn(kTarget, "TokenStore::load failed at startup",
                  {{"error", logging::display(loaded.error().fmt())}});
    return RestoreOutcome::Failed;
  }
  if (!*loaded) {
    logging::info(kTarget, "no persisted session in keyring — user must sign in");
    return RestoreOutcome::NoSession;
  }
  TokenSession s = std::move(**loaded);
  const bool expired = now >= s.expires_utc;
  const std::string user_id = s.user_id.value_or("-");
  user_context::set_user_id(user_id);
  if (s.user_name) user_context::set_user_name(*s.user_name);
  const std::string user =
      s.user_name ? "Some(" + platform::Json(*s.user_name).dump() + ")" : "None";
  {
    std::unique_lock lock(slot.mu);
    slot.session = std::move(s);
  }
  logging::info(
      "lifecycle", "Session restored from keyring",
      {{"user_id", user_id}, {"user", logging::display(user)}, {"access_token_expired", expired}});
  return RestoreOutcome::Restored;
}

}  // namespace qm::auth
