#pragma once
// The program's 44 commands in one table: name, argument keys and body.
#include <vector>

#include "dispatcher/dispatcher.h"

namespace qm::dispatcher {

// Every command the page may call, in one place. A command whose subsystem has not
// landed has no body yet and answers as an unknown command.
std::vector<Command> command_table();

}  // namespace qm::dispatcher
