#pragma once
// The signed-in user's id and name for log lines, pushed into the logger's own slot
// (logging/user_slot.h).
#include <string>

namespace qm::auth::user_context {

void set_user_id(std::string id);
void set_user_name(std::string name);
void clear_session();
// "none" when unset or busy.
std::string user_id_str();
// "(not logged in)" when no id is set or busy; "unknown" when only the name is missing.
std::string user_name_str();

}  // namespace qm::auth::user_context
