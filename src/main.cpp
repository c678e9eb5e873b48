// quillmark: the desktop program; `quillmark --headless`: the same without a window,
// printing the interface's address on standard output.
#include <cstdio>
#include <memory>

#include "app/startup.h"
#include "shell/app_config.h"
#include "shell/headless_app.h"
#ifdef QM_HAVE_GUI
#include "shell/gui/gtk_app.h"
#endif

namespace {

// The AppState keeps the handle as a shared pointer; the shell owns the object and
// outlives every user of it (the core shuts down before the shell is destroyed).
std::shared_ptr<qm::shell::AppHandle> borrowed(qm::shell::AppHandle& app) {
  return std::shared_ptr<qm::shell::AppHandle>(std::shared_ptr<void>{}, &app);
}

class HeadlessShellAdapter final : public qm::app::Shell {
 public:
  explicit HeadlessShellAdapter(char** argv) : argv_(argv) {}

  int run(qm::app::ShellCallbacks cb) override {
    cb.setup(borrowed(shell_.app()));
    if (auto started = shell_.start(cb.dispatch); !started) {
      std::fprintf(stderr, "quillmark: cannot start the interface bridge: %s\n",
                   started.error().message().c_str());
      cb.on_exit();
      return 101;
    }
    const int code = shell_.run();
    cb.on_exit();
    if (shell_.relaunch_requested()) (void)qm::shell::relaunch_self(argv_);
    return code;
  }

 private:
  qm::shell::HeadlessShell shell_;
  char** argv_;
};

#ifdef QM_HAVE_GUI
class GtkShellAdapter final : public qm::app::Shell {
 public:
  GtkShellAdapter(int argc, char** argv) : argc_(argc), argv_(argv) {}

  int run(qm::app::ShellCallbacks cb) override {
    const int code = shell_.run(
        argc_, argv_, cb.dispatch, [&](qm::shell::AppHandle& app) { cb.setup(borrowed(app)); },
        cb.on_exit);
    if (shell_.relaunch_requested()) (void)qm::shell::relaunch_self(argv_);
    return code;
  }

 private:
  qm::shell::gui::GtkShell shell_;
  int argc_;
  char** argv_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  qm::app::ShellFactory factory;
  factory.name = "quillshell";
  factory.version = QM_VERSION;
  factory.config_text = qm::shell::embedded_config_text();
  factory.make = [argc,
                  argv](const qm::app::ShellOptions& opts) -> std::unique_ptr<qm::app::Shell> {
#ifdef QM_HAVE_GUI
    if (!opts.headless) return std::make_unique<GtkShellAdapter>(argc, argv);
#else
    (void)argc;
    if (!opts.headless)
      std::fprintf(stderr, "quillmark: built without a window; running headless\n");
#endif
    return std::make_unique<HeadlessShellAdapter>(argv);
  };
  return qm::app::run(argc, argv, factory);
}
