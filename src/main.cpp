// quillmark: the desktop program; `quillmark --headless`: the same without a window.
//
// This entry point carries a window-less shell of its own: it runs the core (setup hook,
// bootstrap, dispatcher) until SIGINT or SIGTERM. The loopback bridge and the GTK window
// plug in through the same ShellFactory.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/startup.h"

namespace {

class WindowlessHandle final : public qm::shell::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_main_window() override { return false; }
  void window_request(qm::shell::WindowRequest) override {}
  std::optional<std::filesystem::path> pick_folder(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(
      const std::string&, const std::vector<qm::shell::FileFilter>&) override {
    return std::nullopt;
  }
  qm::Result<void> reveal(const std::filesystem::path&) override { return {}; }
  qm::Result<void> open_url(const std::string&) override {
    return qm::AppError::io(qm::error::code::kIoUnspecified, "no opener in a window-less run");
  }
  void allow_local_dir(const std::filesystem::path&) override {}
  void relaunch() override {}
  void exit(int) override { std::raise(SIGTERM); }
};

class WindowlessShell final : public qm::app::Shell {
 public:
  explicit WindowlessShell(sigset_t stop) : stop_(stop) {}
  int run(qm::app::ShellCallbacks cb) override {
    cb.setup(std::make_shared<WindowlessHandle>());
    int sig = 0;
    sigwait(&stop_, &sig);
    cb.on_exit();
    return 0;
  }

 private:
  sigset_t stop_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits the blocked stop signals; the shell waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qm::app::ShellFactory factory;
  factory.name = "quillshell";
  factory.version = QM_VERSION;
  factory.make = [stop](const qm::app::ShellOptions& opts) -> std::unique_ptr<qm::app::Shell> {
    if (!opts.headless)
      std::fprintf(stderr, "quillmark: no window backend in this build; running window-less\n");
    return std::make_unique<WindowlessShell>(stop);
  };
  return qm::app::run(argc, argv, factory);
}
