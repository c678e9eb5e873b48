#pragma once
// What the core asks of the window shell: events to the page, requests to the main
// window, dialogs, the opener, relaunch. The desktop program backs it with GTK and
// WebKitGTK; headless runs and tests back it with a window-less implementation.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "platform/event_sink.h"
#include "platform/json.h"

namespace qm::shell {

enum class WindowRequest {
  SetMinSize900x700,
  Maximize,
  Unminimize,
  Show,
  SetFocus,
  Close,
  Minimize,
  ToggleMaximize,
  StartDragging,
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// emit() (from EventSink) sends an event to the page.
class AppHandle : public platform::EventSink {
 public:
  // The window labelled "main" (absent before it is created or after it closed).
  virtual bool has_main_window() = 0;
  // Results are not reported: a request to a missing window does nothing.
  virtual void window_request(WindowRequest r) = 0;

  // Dialogs: nullopt when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> save_file(
      const std::string& default_name, const std::vector<FileFilter>& filters) = 0;
  // Whether a dialog of this kind can open at all. Without a window to show it in, the
  // page is told so instead of being answered "cancelled", which it takes for the
  // person's own choice and answers with silence.
  enum class Dialog { Folder, Save };
  virtual bool can_open_dialog(Dialog) { return true; }

  // Shows the file selected in the file manager.
  virtual Result<void> reveal(const std::filesystem::path& p) = 0;
  // Opens a link in the user's browser (the caller has checked the link).
  virtual Result<void> open_url(const std::string& url) = 0;

  // Lets the page load local files under `dir` (thumbnails).
  virtual void allow_local_dir(const std::filesystem::path& dir) = 0;

  virtual void relaunch() = 0;
  virtual void exit(int code) = 0;
};

// One command call from the page.
struct Invocation {
  std::string command;
  platform::Json args;  // the JSON argument object, as the strict reader gave it
  // Answers once: ok=true with the result, or ok=false with an error object (a
  // serialised AppError or the shell's own argument/unknown-command error).
  std::function<void(bool ok, nlohmann::ordered_json body)> respond;
};

// The shell's own failures, answered without reaching a command body.
nlohmann::ordered_json unknown_command_error(std::string_view command);
nlohmann::ordered_json bad_argument_error(std::string_view command, std::string_view key,
                                          std::string_view reason);

}  // namespace qm::shell
