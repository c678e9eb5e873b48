#pragma once
// What the program says about itself and the machine: the start line and the support
// bundle's "system-info.txt" read the same facts.
#include <string>

namespace qm::app {

struct SystemFacts {
  std::string version;     // the program's version
  std::string os;          // "linux"
  std::string os_version;  // kernel release
  std::string arch;        // machine hardware name, e.g. "x86_64"
  std::string shell_name;  // the window shell
  std::string shell_version;
  std::string host_id;  // hashed host name, never the name itself
};

// The window shell names itself once at start-up; until then a default is reported.
void set_shell_identity(std::string name, std::string version);

SystemFacts system_facts();

}  // namespace qm::app
