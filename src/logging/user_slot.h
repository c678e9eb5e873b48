#pragma once
// The signed-in user's id and name that every log line carries. The logger owns the
// slot; the account code fills and empties it. A logging thread never waits: readers
// that cannot take the lock at once use fall-backs.
#include <string>

namespace qm::logging::user_slot {

void set_id(std::string id);
void set_name(std::string name);
void clear();
// "none" when unset or busy.
std::string id_text();
// "(not logged in)" when no id is set or busy; "unknown" when only the name is missing.
std::string name_text();

}  // namespace qm::logging::user_slot
