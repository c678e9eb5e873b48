#pragma once
// The shell operations the page calls through "POST /shell/<group>/<op>": window
// requests, dialogs, the opener, process control, the updater and the app version.
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/cancel.h"
#include "shell/app_handle.h"

namespace qm::shell {

class Updater;

struct ShellOpResult {
  // 200, 400 (bad argument), 404 (no such operation here), 409 (no dialog can open
  // here), 422 (AppError)
  int status;
  nlohmann::ordered_json body;
};

class ShellOperations {
 public:
  // `updater` may be null: the updater is not registered and its operations answer 404.
  ShellOperations(AppHandle* app, std::shared_ptr<Updater> updater,
                  platform::CancellationToken cancel);
  // `group_op` is "<group>/<op>"; the capability check happens before this call.
  ShellOpResult call(std::string_view group_op, const nlohmann::ordered_json& args);

 private:
  AppHandle* app_;
  std::shared_ptr<Updater> updater_;
  platform::CancellationToken cancel_;
};

// The shell's own error for an operation that does not exist (or is not registered).
nlohmann::ordered_json unknown_operation_error(std::string_view group_op);
// The shell's refusal of an operation outside the capability table.
nlohmann::ordered_json forbidden_error(std::string_view what);
// The shell's answer to a dialog it cannot open: there is no window to show it in.
nlohmann::ordered_json no_dialog_error();

}  // namespace qm::shell
