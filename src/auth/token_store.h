#pragma once
// The session kept in the keychain (service "quillmark", account "token_session").
// Minimal until the accounts work lands: nothing is stored.
#include <optional>

#include "auth/auth_error.h"
#include "auth/models.h"

namespace qm::auth {

class TokenStore {
 public:
  static AuthResult<std::optional<TokenSession>> load();
  static AuthResult<void> save(const TokenSession& s);
  static AuthResult<void> clear();
};

}  // namespace qm::auth
