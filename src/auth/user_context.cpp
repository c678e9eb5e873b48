#include "auth/user_context.h"

#include <optional>
#include <mutex>
#include <shared_mutex>

namespace qm::auth::user_context {
namespace {
struct Context {
  std::shared_mutex mu;
  std::optional<std::string> id;
  std::optional<std::string> name;
};
Context& ctx() {
  static Context c;
  return c;
}
}  // namespace

void set_user_id(std::string id) {
  std::unique_lock lock(ctx().mu);
  ctx().id = std::move(id);
}

void set_user_name(std::string name) {
  std::unique_lock lock(ctx().mu);
  ctx().name = std::move(name);
}

void clear_session() {
  std::unique_lock lock(ctx().mu);
  ctx().id.reset();
  ctx().name.reset();
}

std::string user_id_str() {
  std::shared_lock lock(ctx().mu, std::try_to_lock);
  if (!lock.owns_lock() || !ctx().id) return "none";
  return *ctx().id;
}

std::string user_name_str() {
  std::shared_lock lock(ctx().mu, std::try_to_lock);
  if (!lock.owns_lock() || !ctx().id) return "(not logged in)";
  if (!ctx().name) return "unknown";
  return *ctx().name;
}

}  // namespace qm::auth::user_context
