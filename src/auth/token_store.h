#pragma once
// The session kept in the keychain: one item, service "quillmark", account
// "token_session", whose secret is the session's JSON form. The item lives in the
// process-wide secret store (platform/secret_store.h), which tests replace.
#include <functional>
#include <optional>

#include "auth/auth_error.h"
#include "auth/models.h"

namespace qm::auth {

inline constexpr const char* kKeychainService = "quillmark";
inline constexpr const char* kKeychainAccount = "token_session";

class TokenStore {
 public:
  // These block on the keychain; callers on command threads use the *_async forms.
  // No item: no session (nothing logged); a keychain that fails to read: WARN and no
  // session; an item that does not parse: AuthError::Json, the item left in place.
  static AuthResult<std::optional<TokenSession>> load();
  static AuthResult<void> save(const TokenSession& s);
  // A missing item is success.
  static AuthResult<void> clear();

  // Run on a pool thread and wait for it; a task that throws becomes
  // AuthError::TokenStore "keyring task failed: ...".
  static AuthResult<std::optional<TokenSession>> load_async();
  static AuthResult<void> save_async(TokenSession s);
  static AuthResult<void> clear_async();

  template <class T>
  static AuthResult<T> run_blocking(std::function<AuthResult<T>()> op);
};

namespace token_store_detail {
// Runs `op` on its own thread and waits; the text of an escaping exception, if any.
std::optional<std::string> run_on_pool(const std::function<void()>& op);
}  // namespace token_store_detail

template <class T>
AuthResult<T> TokenStore::run_blocking(std::function<AuthResult<T>()> op) {
  std::optional<AuthResult<T>> out;
  auto failure = token_store_detail::run_on_pool([&] { out.emplace(op()); });
  if (failure) return AuthError::token_store("keyring task failed: " + *failure);
  if (!out) return AuthError::token_store("keyring task failed: the task produced no result");
  return std::move(*out);
}

}  // namespace qm::auth
