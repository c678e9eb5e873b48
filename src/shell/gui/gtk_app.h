#pragma once
// The desktop window shell: GTK 3 and WebKitGTK 4.1. Built only with -DQM_BUILD_GUI=ON
// (then QM_HAVE_GUI is defined for the program).
//
//   qm::shell::gui::GtkShell shell;
//   auto state = make_state(shell.app());           // the core, built on the handle
//   int code = shell.run(argc, argv, dispatch,
//                        [&](qm::shell::AppHandle& app) { setup_hook(app); },
//                        [&] { exit_handler(); });
//   if (shell.relaunch_requested()) qm::shell::relaunch_self(argv);
#include <functional>
#include <memory>

#include "shell/app_handle.h"
#include "shell/bridge.h"

namespace qm::shell::gui {

class GtkApp;

class GtkShell {
 public:
  GtkShell();
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The handle the core talks to; usable before run() (requests to the window do
  // nothing until it exists).
  AppHandle& app();

  // Single instance through GtkApplication ("com.harborvale.quillmark"): a second start
  // hands over to the first one, which unminimises, shows and focuses its window, and
  // returns 0. In the first one: starts the bridge, creates window "main" (800 x 600,
  // loading the page with the launch token), calls `setup` once on the main thread,
  // runs the event loop until the program quits, then calls `on_exit` (blocking is
  // fine there) and returns the exit code.
  int run(int argc, char** argv, Dispatch dispatch, std::function<void(AppHandle&)> setup,
          std::function<void()> on_exit);

  bool relaunch_requested() const;
  // Called on the main thread each time the page in window "main" finished loading.
  void set_on_page_loaded(std::function<void()> fn);
  // The bridge while run() is active (tests, logging).
  Bridge* bridge();

 private:
  std::unique_ptr<GtkApp> app_;
};

}  // namespace qm::shell::gui
