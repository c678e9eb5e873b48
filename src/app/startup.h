#pragma once
// The process's life: start-up in a fixed order, the setup hook, the bootstrap task
// that restores the session, the exit handler and the single-instance callback.
//
// The window shell plugs in through ShellFactory: `run` sets logging up, logs the start
// lines, installs the panic hook, builds the shell (with its application context) on a
// thread with an 8 MiB stack, and hands the shell the callbacks of the core below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/system_facts.h"
#include "auth/auth_error.h"
#include "auth/models.h"
#include "dispatcher/dispatcher.h"
#include "platform/clock.h"
#include "platform/tasks.h"
#include "shell/app_handle.h"
#include "state/app_state.h"

namespace qm::app {

// ---- The shell's side

struct ShellOptions {
  bool headless = false;         // "quillmark --headless": no window, URL on stdout
  bool register_updater = true;  // false while the configured update key is the placeholder
};

// What the shell calls back into the core.
struct ShellCallbacks {
  // The setup hook: once, with the application handle, before the first window event.
  std::function<void(std::shared_ptr<shell::AppHandle>)> setup;
  // Every command call; false means "not ours": the shell answers unknown_command_error.
  std::function<bool(shell::Invocation)> dispatch;
  // A second copy of the program was started (its arguments are not passed on).
  std::function<void()> on_second_instance;
  // The final exit event; blocks until the device manager has shut down.
  std::function<void()> on_exit;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on the calling (main) thread until the application quits;
  // returns the process's exit status.
  virtual int run(ShellCallbacks callbacks) = 0;
};

struct ShellFactory {
  std::string name;     // the shell's name: a field of the start line, a line of system-info.txt
  std::string version;  // the shell's version
  // The embedded development configuration; only searched for the updater placeholder.
  std::string_view config_text;
  // Builds the application context (configuration, assets, permissions) and the shell.
  // Runs on the context thread. Throwing ends the process with status 101; returning
  // null is a failed application build (also 101).
  std::function<std::unique_ptr<Shell>(const ShellOptions&)> make;
};

// The handle as the core keeps it (a shared pointer) for a shell that owns the object
// and outlives every user of it (the core shuts down before the shell is destroyed).
std::shared_ptr<shell::AppHandle> borrowed_handle(shell::AppHandle& app);

// The whole program: returns the exit status. "--help" (or "-h") prints the usage
// text and answers 0, any other argument but "--headless" prints it on standard error
// and answers 2; either way nothing is read, written or wiped.
int run(int argc, char** argv, const ShellFactory& factory);

// The short usage text of the command line.
std::string_view usage_text();

// ---- The core's side (testable without a shell)

using SessionLoader = std::function<auth::AuthResult<std::optional<auth::TokenSession>>()>;

struct StartupConfig {
  std::string api_base;        // the service's origin, as configured (no trailing "/" needed)
  SessionLoader load_session;  // the keychain read; TokenStore::load by default
  std::shared_ptr<platform::Clock> clock;  // the real clock by default
};

// Holds what lives from the setup hook to the exit: the tracked tasks, the registered
// AppState (managed state) and the dispatcher.
class Core {
 public:
  explicit Core(StartupConfig cfg);
  ~Core();  // waits for every task
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void setup(std::shared_ptr<shell::AppHandle> app);
  bool dispatch(shell::Invocation inv);
  void on_second_instance();
  void on_exit();
  ShellCallbacks callbacks();

  // The registered AppState; null before the setup hook ran.
  std::shared_ptr<state::AppState> state() const;
  // Cancels the shutdown token, stops the phone's background work, then waits for every
  // task started so far and refuses new ones.
  void shutdown();
  // Cancelled when the program quits; every command's work ends with it.
  const platform::CancellationToken& shutdown_token() const { return shutdown_; }

 private:
  StartupConfig cfg_;
  platform::CancellationToken shutdown_;
  platform::TaskSpawner tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<shell::AppHandle> app_;
  dispatcher::Dispatcher dispatcher_;
};

// The bootstrap task's body: restores the session, marks bootstrap done, wakes waiters.
void bootstrap(const std::shared_ptr<state::AppState>& state, const SessionLoader& load,
               const platform::Clock& clock);

// Bytes as GiB with one decimal: "12.5 GiB".
std::string gib_text(std::uint64_t bytes);

// The updater rule: false (and one WARN line) when the configuration still carries the
// placeholder key.
bool updater_allowed(std::string_view config_text);

// The start lines: "Quillmark started" and "image processor capabilities".
void log_start_lines(const SystemFacts& facts);

}  // namespace qm::app
