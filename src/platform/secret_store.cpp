#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <thread>

namespace qm::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.harborvale.quillmark.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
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
    const std::string text =
        err != nullptr && err->message != nullptr ? err->message : "unknown failure";
    // D-Bus and I/O failures mean nobody answered on the bus for the Secret Service;
    // anything else came from the service itself.
    const bool unreachable =
        err != nullptr && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
    e.kind = unreachable ? SecretError::Kind::Unavailable : SecretError::Kind::Failed;
    e.message = std::string(unreachable ? "Secret Service not reachable while "
                                        : "Secret Service failed while ") +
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

namespace {

// The Secret Service proxy itself, never libsecret's pluggable backend: that backend
// can be switched (SECRET_BACKEND=file, sandboxes) to a file of its own, and a token
// must be in the keyring or nowhere.
struct Service {
  SecretService* svc = nullptr;
  ~Service() {
    if (svc != nullptr) g_object_unref(svc);
  }
};

SecretResult<void> connect(Service& out, std::string_view doing) {
  GErrorHolder err;
  out.svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.err);
  if (out.svc == nullptr || err.err != nullptr) {
    SecretError e = err.take(doing);
    e.kind = SecretError::Kind::Unavailable;
    return e;
  }
  return {};
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

}  // namespace

SecretResult<std::optional<std::string>> LibsecretStore::get(std::string_view service,
                                                             std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  const std::string svc(service), acc(account);
  std::lock_guard lock(mu_);
  Service conn;
  if (auto c = connect(conn, "reading the keychain item"); !c) return c.error();
  Attributes attrs(svc, acc);
  GErrorHolder err;
  SecretValue* value =
      secret_service_lookup_sync(conn.svc, schema(), attrs.table, nullptr, &err.err);
  if (err.err != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return err.take("reading the keychain item");
  }
  if (value == nullptr) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string out(data != nullptr ? data : "", data != nullptr ? len : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(out)};
}

SecretResult<void> LibsecretStore::set(std::string_view service, std::string_view account,
                                       std::string_view secret) {
  if (auto e = check_names(service, account)) return *e;
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
    return SecretError{SecretError::Kind::Failed, "keychain secret must be UTF-8 text"};
  }
  const std::string svc(service), acc(account);
  const std::string label = svc + " " + acc;
  std::lock_guard lock(mu_);
  Service conn;
  if (auto c = connect(conn, "writing the keychain item"); !c) return c.error();
  Attributes attrs(svc, acc);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GErrorHolder err;
  const gboolean ok =
      secret_service_store_sync(conn.svc, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value, nullptr, &err.err);
  secret_value_unref(value);
  if (!ok || err.err != nullptr) return err.take("writing the keychain item");
  return {};
}

SecretResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
  if (auto e = check_names(service, account)) return *e;
  const std::string svc(service), acc(account);
  std::lock_guard lock(mu_);
  Service conn;
  if (auto c = connect(conn, "deleting the keychain item"); !c) return c.error();
  Attributes attrs(svc, acc);
  GErrorHolder err;
  // FALSE without an error means there was nothing to delete.
  secret_service_clear_sync(conn.svc, schema(), attrs.table, nullptr, &err.err);
  if (err.err != nullptr) return err.take("deleting the keychain item");
  return {};
}

SecretResult<void> LibsecretStore::probe() {
  Service conn;
  return connect(conn, "connecting");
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

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view service,
                                                                std::string_view account) {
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

std::optional<std::string> MemorySecretStore::peek(std::string_view service,
                                                   std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::put(std::string_view service, std::string_view account,
                            std::string secret) {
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
