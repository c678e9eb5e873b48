#include "shell/app_handle.h"

namespace qm::shell {

nlohmann::ordered_json unknown_command_error(std::string_view command) {
  nlohmann::ordered_json j;
  j["kind"] = "Shell";
  j["code"] = "shell.unknown_command";
  j["message"] = "command " + std::string(command) + " not found";
  return j;
}

nlohmann::ordered_json bad_argument_error(std::string_view command, std::string_view key,
                                          std::string_view reason) {
  nlohmann::ordered_json j;
  j["kind"] = "Shell";
  j["code"] = "shell.invalid_args";
  j["message"] = "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: " + std::string(reason);
  return j;
}

}  // namespace qm::shell
