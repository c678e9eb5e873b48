#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <thread>

namespace qm::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.harborvale.quillmark.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns a GError and turns it into our error once.
struct GErrorHolder {
  GError* err = nullptr;
  ~GErrorHolder() {
    if (err != nullptr) g_error_free(err);
  }
  SecretError take(std::string_view doing) {
    SecretError e;
    const std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown failure";
    // D-Bus and I/O failures mean nobody answered on the bus for the Secret Service;
    // anything else came from the service itself.
    const bool unreachable = err != nullptr && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
    e.kind = unreachable ? SecretError::Kind::Unavailable : SecretError::Kind::Failed;
    e.message = std::string(unreachable ? "Secret Service not reachable while " : "Secret Service failed while ") +
                std::string(doing) + ": " + text;
    return e;
  }
};

// Names go to libsecret as C strings: an empty name or one with a NUL byte cannot
// address an item.
std::optional<SecretError> check_names(std::string_view service, std::string_view account) {
  auto bad = [](std::string_view s) { return s.empty() || s.find('\0') != std::string_view::npos; };
  if (bad(service) || bad(account)) {
    return SecretError{SecretError::Kind::Unaddressable,
                       "keychain item needs a non-empty service and account without NUL bytes"};
  }
  if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
      !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) {
    return SecretError{SecretError::Kind::Unaddressable, "keychain item names must be UTF-8"};
  }
  return std::nullopt;
}

std::mutex g_store_mu;
std::shared_ptr<SecretStore>& store_slot() {
  static std::shared_ptr<SecretStore> s;
  return s;
}

}  // namespace

LibsecretStore::LibsecretStore() = default;
LibsecretStore::~LibsecretStore() = default;

SecretResult<std::optional<std::string>> LibsecretStore::get(std::string_view service, std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  const std::string svc(service), acc(account);
  std::lock_guard lock(mu_);
  GErrorHolder err;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err.err, "service", svc.c_str(), "account",
                                          acc.c_str(), nullptr);
  if (err.err != nullptr) return err.take("reading the keychain item");
  if (pw == nullptr) return std::optional<std::string>{};
  std::string out(pw);
  secret_password_free(pw);
  return std::optional<std::string>{std::move(out)};
}

SecretResult<void> LibsecretStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto e = check_names(service, account)) return *e;
  if (secret.find('\0') != std::string_view::npos ||
      !g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
    return SecretError{SecretError::Kind::Failed, "keychain secret must be UTF-8 text without NUL bytes"};
  }
  const std::string svc(service), acc(account), sec(secret);
  const std::string label = svc + " " + acc;
  std::lock_guard lock(mu_);
  GErrorHolder err;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(),
                                                 nullptr, &err.err, "service", svc.c_str(), "account", acc.c_str(),
                                                 nullptr);
  if (!ok || err.err != nullptr) return err.take("writing the keychain item");
  return {};
}

SecretResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  const std::string svc(service), acc(account);
  std::lock_guard lock(mu_);
  GErrorHolder err;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(schema(), nullptr, &err.err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  if (err.err != nullptr) return err.take("deleting the keychain item");
  return {};
}

SecretResult<void> LibsecretStore::probe() {
  GErrorHolder err;
  // Opening a session needs an answer from the service itself, not just a bus.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.err);
  if (svc == nullptr || err.err != nullptr) {
    if (svc != nullptr) g_object_unref(svc);
    SecretError e = err.take("connecting");
    e.kind = SecretError::Kind::Unavailable;
    return e;
  }
  g_object_unref(svc);
  return {};
}

// ---- MemorySecretStore

std::optional<SecretError> MemorySecretStore::enter(Op op) {
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(mu_);
    ++calls_[op];
    if (gate_closed_[op]) {
      ++at_gate_[op];
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gate_closed_[op]; });
      --at_gate_[op];
    }
    auto it = delays_.find(op);
    if (it != delays_.end()) delay = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  auto& queue = failures_[op];
  if (queue.empty()) return std::nullopt;
  SecretError e = queue.front();
  queue.erase(queue.begin());
  return e;
}

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view service, std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  if (auto e = enter(Op::Get)) return *e;
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

SecretResult<void> MemorySecretStore::set(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  if (auto e = check_names(service, account)) return *e;
  if (auto e = enter(Op::Set)) return *e;
  std::lock_guard lock(mu_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  if (auto e = enter(Op::Remove)) return *e;
  std::lock_guard lock(mu_);
  items_.erase({std::string(service), std::string(account)});
  return {};
}

void MemorySecretStore::fail_next(Op op, SecretError error, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) failures_[op].push_back(error);
}

void MemorySecretStore::set_delay(Op op, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delays_[op] = d;
}

void MemorySecretStore::close_gate(Op op) {
  std::lock_guard lock(mu_);
  gate_closed_[op] = true;
}

void MemorySecretStore::open_gate(Op op) {
  {
    std::lock_guard lock(mu_);
    gate_closed_[op] = false;
  }
  cv_.notify_all();
}

void MemorySecretStore::wait_at_gate(Op op, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return at_gate_[op] >= n; });
}

std::optional<std::string> MemorySecretStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::put(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mu_);
  items_[{std::string(service), std::string(account)}] = std::move(secret);
}

std::size_t MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// ---- The process-wide store

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(g_store_mu);
  auto& s = store_slot();
  if (!s) s = std::make_shared<LibsecretStore>();
  return s;
}

std::shared_ptr<SecretStore> set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_store_mu);
  auto& s = store_slot();
  auto old = std::move(s);
  s = std::move(store);
  return old;
}

}  // namespace qm::platform
