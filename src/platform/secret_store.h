#pragma once
// The keychain layer: small secrets addressed by service and account.
//
// `LibsecretStore` keeps them in the user's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. When no Secret Service can be reached it fails with a clear text;
// it never falls back to a file of its own, so a secret is either in the keyring or
// nowhere. `MemorySecretStore` serves unit tests: items in memory, with failures and
// pauses that a test can script.
//
// The process uses one store (`secret_store()`), the Secret Service unless a test has
// put another in its place with `set_secret_store`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.h"

namespace qm::platform {

struct SecretError {
  enum class Kind {
    // The service/account pair cannot name an item (an empty name, for example).
    Unaddressable,
    // No Secret Service answers on the session bus.
    Unavailable,
    // The Secret Service answered with a failure (locked collection, refused prompt...).
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string message;
};

template <class T>
using SecretResult = Expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or nullopt when there is no such item.
  virtual SecretResult<std::optional<std::string>> get(std::string_view service,
                                                       std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual SecretResult<void> set(std::string_view service, std::string_view account,
                                 std::string_view secret) = 0;
  // Deletes the item; a missing item is no failure.
  virtual SecretResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// Secret Service through libsecret. Items carry the schema "com.harborvale.quillmark.Secret"
// with the attributes "service" and "account", and are written to the default
// collection. Calls are serialised (libsecret's blocking calls each spin their own
// main context).
class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore();
  ~LibsecretStore() override;
  SecretResult<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override;
  SecretResult<void> remove(std::string_view service, std::string_view account) override;

  // Whether a Secret Service answers on the session bus now (an error tells why not).
  static SecretResult<void> probe();

 private:
  std::mutex mu_;
};

// In-memory items for tests, with scriptable failures and pauses.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove };

  SecretResult<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override;
  SecretResult<void> remove(std::string_view service, std::string_view account) override;

  // The next `times` calls of `op` fail with `error` (without touching the items).
  void fail_next(Op op, SecretError error, int times = 1);
  // Every call of `op` first waits this long (real time).
  void set_delay(Op op, std::chrono::milliseconds d);
  // Calls of `op` wait until `open_gate(op)`; `wait_at_gate` returns once `n` calls
  // are waiting there. Lets a test hold a keychain write at a known point.
  void close_gate(Op op);
  void open_gate(Op op);
  void wait_at_gate(Op op, std::size_t n = 1);

  // Direct access to the items (no scripting, no counting).
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string secret);
  std::size_t calls(Op op) const;

 private:
  // Applies the delay, gate and scripted failure of `op`; counts the call.
  std::optional<SecretError> enter(Op op);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Op, std::vector<SecretError>> failures_;
  std::map<Op, std::chrono::milliseconds> delays_;
  std::map<Op, bool> gate_closed_;
  std::map<Op, std::size_t> at_gate_;
  std::map<Op, std::size_t> calls_;
};

// The process-wide store: the Secret Service unless replaced.
std::shared_ptr<SecretStore> secret_store();
// Replaces the process-wide store (tests); returns the previous one. A null pointer
// restores the Secret Service.
std::shared_ptr<SecretStore> set_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace qm::platform
