#include "app/startup.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/cache_migration.h"
#include "app/panic.h"
#include "auth/first_run.h"
#include "auth/token_store.h"
#include "auth/user_context.h"
#include "db/cache_db.h"
#include "device/device_manager.h"
#include "device/phone_folder.h"
#include "dispatcher/commands.h"
#include "logging/log.h"
#include "orchestrator/sync_commands.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/app_config.h"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// Lines without a target of their own carry this module's path.
constexpr std::string_view kModule = "quillmark::startup";

constexpr std::string_view kUpdaterPlaceholder = "TODO_PROVIDE_SIGNING_KEY";

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

StartupConfig with_defaults(StartupConfig cfg) {
  if (!cfg.load_session) cfg.load_session = [] { return auth::TokenStore::load(); };
  if (!cfg.clock) cfg.clock = platform::system_clock();
  return cfg;
}

// Earlier versions made their folders and files with the default modes, readable by
// every user of the computer: the program's folders become private as a whole, and each
// phone backup in the backup folder through its own folder. The backup folder itself is
// the person's choice (their home, a folder shared with a group) and keeps its mode.
void make_earlier_files_private(const auth::AuthResult<std::string>& backups) {
  std::size_t changed = 0;
  if (auto cfg = platform::config_dir())
    changed += platform::make_private(*cfg / "Quillmark", true);
  if (auto cache = db::cache_folder()) changed += platform::make_private(*cache, true);
  if (backups) changed += device::make_phone_backups_private(fs::path(*backups));
  if (changed > 0) {
    logging::info("lifecycle", "made files of an earlier version private to this user",
                  {{"changed", changed}});
  }
}

void log_disk_space(const auth::AuthResult<std::string>& dir) {
  if (!dir) {
    logging::warn("lifecycle", "host disk space at startup: backup dir unavailable",
                  {{"error", logging::display(dir.error().fmt())}});
    return;
  }
  auto space = device::disk_space_for(fs::path(*dir));
  if (!space) {
    logging::warn(
        "lifecycle", "host disk space probe failed at startup",
        {{"backup_dir", logging::display(*dir)}, {"error", logging::display(space.error())}});
    return;
  }
  logging::info("lifecycle", "host disk space at startup",
                {{"backup_dir", logging::display(*dir)},
                 {"free", logging::display(gib_text(space->free_bytes))},
                 {"total", logging::display(gib_text(space->total_bytes))}});
}

}  // namespace

std::string gib_text(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GiB",
                static_cast<double>(bytes) / static_cast<double>(1ull << 30));
  return buf;
}

bool updater_allowed(std::string_view config_text) {
  if (config_text.find(kUpdaterPlaceholder) == std::string_view::npos) return true;
  logging::warn(
      kModule,
      "updater plugin not registered: pubkey is still the Tern placeholder \u2014 auto-updates "
      "will NOT "
      "work for end users. Generate a signing key pair with `minisign -G`, put the public key into "
      "the "
      "updater section of the configuration, and keep the secret key out of the repository.");
  return false;
}

void log_start_lines(const SystemFacts& f) {
  if (logging::enabled(logging::Level::Info, "lifecycle")) {
    logging::log_record(logging::Record{logging::Level::Info,
                                        "lifecycle",
                                        "Quillmark started",
                                        {{"version", f.version},
                                         {"os", f.os},
                                         {"os_version", f.os_version},
                                         {"arch", f.arch},
                                         {f.shell_name, f.shell_version},
                                         {"host_id", f.host_id}}});
  }
  logging::info("lifecycle", "image processor capabilities", {{"heic_feature", true}});
}

std::shared_ptr<shell::AppHandle> borrowed_handle(shell::AppHandle& app) {
  return std::shared_ptr<shell::AppHandle>(std::shared_ptr<void>{}, &app);
}

// ---- Bootstrap

void bootstrap(const std::shared_ptr<state::AppState>& st, const SessionLoader& load,
               const platform::Clock& clock) {
  // 1. The keychain read. A loader that throws is a failed job, not a crash.
  std::optional<std::string> error;
  std::optional<auth::TokenSession> session;
  try {
    auto loaded = load();
    if (loaded) {
      session = std::move(loaded).value();
    } else {
      error = loaded.error().fmt();
    }
  } catch (const std::exception& e) {
    error = std::string("keyring task failed: ") + e.what();
  } catch (...) {
    error = "keyring task failed: unknown failure";
  }

  // 2. Outcome.
  if (error) {
    logging::warn(kModule, "TokenStore::load failed at startup",
                  {{"error", logging::display(*error)}});
  } else if (!session) {
    logging::info(kModule, "no persisted session in keyring \u2014 user must sign in");
  } else {
    const bool expired = clock.now() >= session->expires_utc;
    const std::string user_id = session->user_id.value_or("-");
    const std::string user = session->user_name ? "Some(\"" + *session->user_name + "\")" : "None";
    bool restored = false;
    {
      // Someone who signed in while the keychain was read is who is signed in: the
      // restored session must not put the earlier account back in their place.
      std::unique_lock lock(st->session->mu);
      if (!st->session->session) {
        auth::user_context::set_user_id(user_id);
        if (session->user_name) auth::user_context::set_user_name(*session->user_name);
        st->session->session = std::move(session);
        restored = true;
      }
    }
    if (restored) {
      logging::info("lifecycle", "Session restored from keyring",
                    {{"user_id", user_id},
                     {"user", logging::display(user)},
                     {"access_token_expired", expired}});
    } else {
      logging::info("lifecycle",
                    "Session in keyring not restored \u2014 signed in during start-up");
    }
  }

  // 3. Whatever the outcome: publish, then wake the waiters.
  st->mark_bootstrap_done();

  // 4. The launch flush of the restored user's run records left pending by an earlier
  // launch; without a user there is nothing to flush.
  std::optional<std::string> user_id;
  {
    std::shared_lock lock(st->session->mu);
    if (st->session->session) user_id = st->session->session->user_id;
  }
  if (!user_id) return;
  auto db_path = db::cache_db_path();
  auto store = db_path ? orchestrator::RunHistoryStore::open(*db_path)
                       : Result<orchestrator::RunHistoryStore>(db_path.error());
  if (!store) {
    logging::warn(kModule, "run-history: launch flush skipped \u2014 store open failed",
                  {{"error", logging::display(store.error().fmt())}});
    return;
  }
  orchestrator::make_history_service(*st, std::move(store).value()).flush_pending(*user_id);
}

// ---- Core

Core::Core(StartupConfig cfg)
    : cfg_(with_defaults(std::move(cfg))),
      tasks_(task_panic_handler()),
      dispatcher_(dispatcher::command_table(), tasks_, [this] {
        std::lock_guard lock(mu_);
        return dispatcher::Context{state_, app_, shutdown_};
      }) {}

Core::~Core() {
  shutdown();
}

void Core::shutdown() {
  shutdown_.cancel();
  // The sync in flight and the run-history pushes stop first, so the commands and the
  // bootstrap task waiting on them end at once and quitting never waits for a run.
  if (auto st = state()) {
    st->stop_background_work();
    st->device_manager->shutdown();
  }
  tasks_.join_all();
}

std::shared_ptr<state::AppState> Core::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Core::setup(std::shared_ptr<shell::AppHandle> app) {
  // 1. The main window: a usable minimum size, then maximised.
  if (app->has_main_window()) {
    app->window_request(shell::WindowRequest::SetMinSize900x700);
    app->window_request(shell::WindowRequest::Maximize);
  }

  // 2. Cache-database migration; it logs its own outcome.
  auto db_path = db::cache_db_path();
  if (db_path) {
    drop_legacy_upload_dedup_tables(*db_path);
    // A run's row still 'running' that no live program claims was left by a program
    // that has ended (another one may be running on the same home).
    orchestrator::settle_interrupted_runs();
  } else {
    logging::warn("im_diag",
                  "drop_legacy_upload_dedup_tables: cache_db_path() failed; skipping migration",
                  {{"error", logging::display(db_path.error().message())}});
  }

  // 3. The shared state.
  auto st = state::AppState::create(app, cfg_.api_base, shutdown_);

  // What an earlier version made open to other users of the computer becomes private;
  // 4. disk space of the backup folder.
  const auto backup_dir = st->settings->get_or_default_backup_dir();
  make_earlier_files_private(backup_dir);
  log_disk_space(backup_dir);

  // 5. Registered before the bootstrap task starts, so every later reader finds it.
  {
    std::lock_guard lock(mu_);
    state_ = st;
    app_ = app;
  }

  // 6. The session restore runs on its own task.
  tasks_.spawn("bootstrap",
               [st, load = cfg_.load_session, clock = cfg_.clock] { bootstrap(st, load, *clock); });
}

bool Core::dispatch(shell::Invocation inv) {
  {
    std::lock_guard lock(mu_);
    if (!app_ && dispatcher_.handles(inv.command)) {
      // The page cannot call before the window exists; a stray early call is answered
      // instead of reaching a body without its handles.
      inv.respond(false, AppError::internal("the program is still starting").to_json());
      return true;
    }
  }
  return dispatcher_.dispatch(std::move(inv));
}

void Core::on_second_instance() {
  std::shared_ptr<shell::AppHandle> app;
  {
    std::lock_guard lock(mu_);
    app = app_;
  }
  if (!app || !app->has_main_window()) return;
  app->window_request(shell::WindowRequest::Unminimize);
  app->window_request(shell::WindowRequest::Show);
  app->window_request(shell::WindowRequest::SetFocus);
}

void Core::on_exit() {
  // The window is going: every command's wait ends now, and the phone's threads are
  // stopped and joined while the shell they report through still exists.
  shutdown_.cancel();
  auto st = state();
  if (!st) return;
  st->device_manager->shutdown();
}

ShellCallbacks Core::callbacks() {
  return ShellCallbacks{
      [this](std::shared_ptr<shell::AppHandle> app) {
        run_catching_panic([&] { setup(std::move(app)); });
      },
      [this](shell::Invocation inv) { return dispatch(std::move(inv)); },
      [this] { run_catching_panic([&] { on_second_instance(); }); },
      [this] { run_catching_panic([&] { on_exit(); }); },
  };
}

// ---- run

namespace {

struct ContextJob {
  const ShellFactory* factory;
  ShellOptions options;
  std::unique_ptr<Shell> shell;
  bool panicked = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->shell = job->factory->make(job->options);
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

std::string_view usage_text() {
  return "Usage: quillmark [--headless]\n"
         "\n"
         "Collects your messages and photos from an iPhone backup and uploads them to\n"
         "your Harborvale archive.\n"
         "\n"
         "  --headless   run without a window: print the interface's address on standard\n"
         "               output and serve it until stopped\n"
         "  -h, --help   print this text and exit\n";
}

int run(int argc, char** argv, const ShellFactory& factory) {
  // The command line is read before anything else happens: a mistyped argument must
  // never reach the first-run wipe of this home folder.
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fwrite(usage_text().data(), 1, usage_text().size(), stdout);
      std::fflush(stdout);
      return 0;
    } else {
      std::fputs("quillmark: unknown argument\n\n", stderr);
      std::fwrite(usage_text().data(), 1, usage_text().size(), stderr);
      return 2;
    }
  }
  // A peer that closes its socket must not end the process.
  platform::platform_init();

  // 1. What kind of launch this is; a first launch or a reinstall wipes local state.
  // Nothing may log yet: the report waits until logging runs.
  const auth::first_run::LaunchReport launch = auth::first_run::run_first_run_wipe_if_needed();

  // 2-3. Log folder and logging. Without a log file the program does not start.
  const fs::path dir = logging::log_dir();
  (void)platform::create_private_dirs(dir);
  logging::InitResult init{};
  if (auto err = logging::init(dir, &init)) {
    std::fprintf(stderr, "quillmark: cannot start logging: %s\n", err->c_str());
    return 101;
  }
  // 4.
  if (init.pruned > 0) {
    logging::info("lifecycle", "log retention sweep: dropped files older than the 7 most recent",
                  {{"pruned", init.pruned}});
  }
  // 5.
  launch.log();
  // 6-7.
  set_shell_identity(factory.name, factory.version);
  log_start_lines(system_facts());
  // 8.
  install_panic_hook();
  // 10.
  options.register_updater = updater_allowed(factory.config_text);

  // 11. The core: setup hook and dispatcher.
  Core core(StartupConfig{shell::configured_api_base(), {}, {}});

  // 12-13. The application context and the shell, on a thread with an 8 MiB stack.
  ContextJob job{&factory, options, nullptr, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_panic(panic_location(std::source_location::current()), "&str");
    logging::flush();
    std::fprintf(stderr, "quillmark: unable to create thread with 8MiB stack\n");
    return 101;
  }
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fprintf(stderr, "quillmark: creating the generated application context panicked\n");
    logging::flush();
    return 101;
  }
  if (!job.shell) {
    log_panic(panic_location(std::source_location::current()), "&str");
    logging::flush();
    std::fprintf(stderr, "quillmark: error while building the application\n");
    return 101;
  }

  // 14. The event loop owns the main thread until the application quits.
  const int status = job.shell->run(core.callbacks());
  core.shutdown();
  job.shell.reset();
  logging::flush();
  return status;
}

}  // namespace qm::app
