#include "auth/token_store.h"

namespace qm::auth {

AuthResult<std::optional<TokenSession>> TokenStore::load() { return std::optional<TokenSession>{}; }
AuthResult<void> TokenStore::save(const TokenSession&) { return AuthError::token_store("keychain not available"); }
AuthResult<void> TokenStore::clear() { return {}; }

}  // namespace qm::auth
