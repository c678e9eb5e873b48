#pragma once
// The window-less shell: `quillmark --headless`, browser tests and machines without a
// display. Events go to the bridge's event stream; window requests succeed and do
// nothing; no dialog can open unless an answer is preset; the opener starts xdg-open;
// exit and relaunch are handed to the owner.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/app_handle.h"
#include "shell/bridge.h"

namespace qm::shell {

class EventHub;
class LocalScope;

class HeadlessApp : public AppHandle {
 public:
  HeadlessApp(std::shared_ptr<EventHub> events, std::shared_ptr<LocalScope> scope);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_main_window() override { return true; }
  void window_request(WindowRequest) override {}
  // Preset answers, else $QUILLMARK_TEST_DIALOG_FOLDER / $QUILLMARK_TEST_DIALOG_SAVE;
  // without either no dialog of that kind can open (there is no window to show it in).
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> save_file(const std::string& default_name,
                                                 const std::vector<FileFilter>& filters) override;
  bool can_open_dialog(Dialog kind) override;
  Result<void> reveal(const std::filesystem::path& p) override;
  Result<void> open_url(const std::string& url) override;
  void allow_local_dir(const std::filesystem::path& dir) override;
  void relaunch() override;
  void exit(int code) override;

  // Tests: fixed dialog answers (nullopt restores the environment/cancel rule).
  void set_folder_answer(std::optional<std::filesystem::path> p);
  void set_save_answer(std::optional<std::filesystem::path> p);
  // Replaces xdg-open (tests record what would be opened).
  void set_opener(std::function<Result<void>(const std::vector<std::string>& argv)> opener);
  // Called once with the exit code and whether a relaunch was asked for.
  void set_on_exit(std::function<void(int code, bool relaunch)> on_exit);

 private:
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<LocalScope> scope_;
  std::mutex mu_;
  std::optional<std::filesystem::path> folder_answer_;
  std::optional<std::filesystem::path> save_answer_;
  std::function<Result<void>(const std::vector<std::string>&)> opener_;
  std::function<void(int, bool)> on_exit_;
  std::atomic<bool> exiting_{false};
};

// `quillmark --headless`: the event hub, local scope, headless app and bridge together.
//
//   qm::shell::HeadlessShell shell;                  // 1. app() is usable at once
//   auto state = make_state(shell.app());            // 2. core built on the handle
//   if (auto r = shell.start(dispatch); !r) ...      // 3. bridge up
//   int code = shell.run();                          // 4. prints the URL line, waits
//   if (shell.relaunch_requested()) relaunch_self(argv);
class HeadlessShell {
 public:
  HeadlessShell();
  ~HeadlessShell();
  HeadlessApp& app() { return *app_; }
  std::shared_ptr<EventHub> events() const { return events_; }

  // Starts the bridge (with the updater when the build registers it).
  Result<void> start(Dispatch dispatch);
  Bridge& bridge() { return *bridge_; }

  // Prints exactly one line on standard output, the page URL, calls `announced` (when
  // given), then blocks until the app asks to exit or relaunch, or SIGINT/SIGTERM
  // arrives. Stops the bridge and returns the exit code.
  int run(const std::function<void()>& announced = {});
  bool relaunch_requested() const { return relaunch_; }
  // Ends run() as app().exit(code) would.
  void request_exit(int code, bool relaunch = false);

 private:
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<LocalScope> scope_;
  std::unique_ptr<HeadlessApp> app_;
  std::unique_ptr<Bridge> bridge_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> exit_code_;
  bool relaunch_ = false;
};

// The updater of this build, or null when it is not registered (the embedded
// configuration carries the placeholder key). `emit` receives its progress events.
std::shared_ptr<Updater> make_build_updater(
    std::function<void(std::string_view, const nlohmann::ordered_json&)> emit);

// Replaces the process with a new start of the program (same arguments).
// Returns only on failure.
Result<void> relaunch_self(char** argv);

}  // namespace qm::shell
