#include "logging/user_slot.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace qm::logging::user_slot {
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

void set_id(std::string id) {
  std::unique_lock lock(ctx().mu);
  ctx().id = std::move(id);
}

void set_name(std::string name) {
  std::unique_lock lock(ctx().mu);
  ctx().name = std::move(name);
}

void clear() {
  std::unique_lock lock(ctx().mu);
  ctx().id.reset();
  ctx().name.reset();
}

std::string id_text() {
  std::shared_lock lock(ctx().mu, std::try_to_lock);
  if (!lock.owns_lock() || !ctx().id) return "none";
  return *ctx().id;
}

std::string name_text() {
  std::shared_lock lock(ctx().mu, std::try_to_lock);
  if (!lock.owns_lock() || !ctx().id) return "(not logged in)";
  if (!ctx().name) return "unknown";
  return *ctx().name;
}

}  // namespace qm::logging::user_slot
