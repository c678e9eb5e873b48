// quillmark: the desktop program; `quillmark --headless`: the same without a window,
// printing the interface's address on standard output.
#include <cstddef>
#include <cstdio>
#include <latch>
#include <memory>
#include <string_view>

#include "app/startup.h"
#include "app/window_module.h"
#include "shell/app_config.h"
#include "shell/headless_app.h"

#ifdef QM_WITH_WINDOW
// The window module's image, linked into this file (cmake/Gui.cmake).
extern "C" const char qm_window_module_begin[];
extern "C" const char qm_window_module_end[];
#endif

namespace {

class HeadlessShellAdapter final : public qm::app::Shell {
 public:
  explicit HeadlessShellAdapter(char** argv) : argv_(argv) {}

  int run(qm::app::ShellCallbacks cb) override {
    // The address goes out as soon as the bridge listens and the setup hook runs after
    // it: a command that comes first waits for the hook instead of finding no state.
    auto dispatch = [this, &cb](qm::shell::Invocation inv) {
      setup_over_.wait();
      return cb.dispatch(std::move(inv));
    };
    if (auto started = shell_.start(dispatch); !started) {
      std::fprintf(stderr, "quillmark: cannot start the interface bridge: %s\n",
                   started.error().message().c_str());
      cb.on_exit();
      return 101;
    }
    const int code = shell_.run([&] {
      cb.setup(qm::app::borrowed_handle(shell_.app()));
      setup_over_.count_down();
    });
    cb.on_exit();
    if (shell_.relaunch_requested()) (void)qm::shell::relaunch_self(argv_);
    return code;
  }

 private:
  qm::shell::HeadlessShell shell_;
  char** argv_;
  std::latch setup_over_{1};
};

}  // namespace

int main(int argc, char** argv) {
  qm::app::ShellFactory factory;
  factory.name = "quillshell";
  factory.version = QM_VERSION;
  factory.config_text = qm::shell::embedded_config_text();
  factory.make = [argc,
                  argv](const qm::app::ShellOptions& opts) -> std::unique_ptr<qm::app::Shell> {
#ifdef QM_WITH_WINDOW
    if (!opts.headless) {
      auto shell = qm::app::load_window_shell(
          std::string_view(qm_window_module_begin,
                           static_cast<std::size_t>(qm_window_module_end - qm_window_module_begin)),
          argc, argv);
      if (shell) return std::move(shell).value();
      std::fprintf(stderr, "quillmark: %s\n", shell.error().message().c_str());
      return nullptr;
    }
#else
    (void)argc;
    if (!opts.headless)
      std::fprintf(stderr, "quillmark: built without a window; running headless\n");
#endif
    return std::make_unique<HeadlessShellAdapter>(argv);
  };
  return qm::app::run(argc, argv, factory);
}
