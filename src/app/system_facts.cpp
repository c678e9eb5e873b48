#include "app/system_facts.h"

#include <sys/utsname.h>

#include <mutex>

#include "logging/log.h"

namespace qm::app {

namespace {
std::mutex g_mu;
std::string g_shell_name = "quillshell";
std::string g_shell_version = QM_VERSION;
}  // namespace

void set_shell_identity(std::string name, std::string version) {
  std::lock_guard lock(g_mu);
  g_shell_name = std::move(name);
  g_shell_version = std::move(version);
}

SystemFacts system_facts() {
  SystemFacts f;
  f.version = QM_VERSION;
  f.os = "linux";
  struct utsname u {};
  if (::uname(&u) == 0) {
    f.os_version = u.release;
    f.arch = u.machine;
  } else {
    f.os_version = "unknown";
    f.arch = "unknown";
  }
  {
    std::lock_guard lock(g_mu);
    f.shell_name = g_shell_name;
    f.shell_version = g_shell_version;
  }
  f.host_id = logging::hashed_hostname();
  return f;
}

}  // namespace qm::app
