#include "auth/token_store.h"

#include <exception>
#include <future>

#include "logging/log.h"
#include "platform/secret_store.h"

namespace qm::auth {

AuthResult<std::optional<TokenSession>> TokenStore::load() {
  auto store = platform::secret_store();
  auto secret = store->get(kKeychainService, kKeychainAccount);
  if (!secret) {
    if (secret.error().kind == platform::SecretError::Kind::Unaddressable) {
      return AuthError::token_store(secret.error().message);
    }
    logging::warn("auth::token_store", "Failed to load token session — treating as no session",
                  {{"error", logging::display(secret.error().message)}});
    return std::optional<TokenSession>{};
  }
  if (!*secret) return std::optional<TokenSession>{};
  auto session = session_from_json(**secret);
  if (!session) return AuthError::json(std::move(session.error()));
  return std::optional<TokenSession>{std::move(*session)};
}

AuthResult<void> TokenStore::save(const TokenSession& s) {
  const std::string text = session_to_json(s);
  auto r = platform::secret_store()->set(kKeychainService, kKeychainAccount, text);
  if (!r) return AuthError::token_store(r.error().message);
  return {};
}

AuthResult<void> TokenStore::clear() {
  auto r = platform::secret_store()->remove(kKeychainService, kKeychainAccount);
  if (!r) return AuthError::token_store(r.error().message);
  return {};
}

AuthResult<std::optional<TokenSession>> TokenStore::load_async() {
  return run_blocking<std::optional<TokenSession>>([] { return load(); });
}

AuthResult<void> TokenStore::save_async(TokenSession s) {
  return run_blocking<void>([s = std::move(s)] { return save(s); });
}

AuthResult<void> TokenStore::clear_async() {
  return run_blocking<void>([] { return clear(); });
}

namespace token_store_detail {

std::optional<std::string> run_on_pool(const std::function<void()>& op) {
  try {
    auto fut = std::async(std::launch::async, [&op] { op(); });
    fut.get();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace token_store_detail

}  // namespace qm::auth
