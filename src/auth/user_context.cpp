#include "auth/user_context.h"

#include "logging/user_slot.h"

namespace qm::auth::user_context {

void set_user_id(std::string id) {
  logging::user_slot::set_id(std::move(id));
}
void set_user_name(std::string name) {
  logging::user_slot::set_name(std::move(name));
}
void clear_session() {
  logging::user_slot::clear();
}
std::string user_id_str() {
  return logging::user_slot::id_text();
}
std::string user_name_str() {
  return logging::user_slot::name_text();
}

}  // namespace qm::auth::user_context
