// The entry point of the window module: the program loads it only when a window is
// wanted, so `quillmark --headless` never maps GTK, WebKitGTK and what they pull in.
#include "app/window_module.h"

#include "app/startup.h"
#include "shell/gui/gtk_app.h"
#include "shell/headless_app.h"

namespace {

class GtkShellAdapter final : public qm::app::Shell {
 public:
  GtkShellAdapter(int argc, char** argv) : argc_(argc), argv_(argv) {}

  int run(qm::app::ShellCallbacks cb) override {
    const int code = shell_.run(
        argc_, argv_, cb.dispatch,
        [&](qm::shell::AppHandle& app) { cb.setup(qm::app::borrowed_handle(app)); }, cb.on_exit);
    if (shell_.relaunch_requested()) (void)qm::shell::relaunch_self(argv_);
    return code;
  }

 private:
  qm::shell::gui::GtkShell shell_;
  int argc_;
  char** argv_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qm::app::Shell* quillmark_window_shell(
    int argc, char** argv) {
  return new GtkShellAdapter(argc, argv);
}
