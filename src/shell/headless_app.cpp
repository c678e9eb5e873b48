#include "shell/headless_app.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"
#include "platform/folders.h"
#include "shell/event_hub.h"
#include "shell/local_scope.h"
#include "shell/opener.h"
#include "shell/updater.h"

namespace qm::shell {

namespace fs = std::filesystem;

HeadlessApp::HeadlessApp(std::shared_ptr<EventHub> events, std::shared_ptr<LocalScope> scope)
    : events_(std::move(events)), scope_(std::move(scope)) {}

void HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  events_->emit(event, payload);
}

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}
}  // namespace

std::optional<fs::path> HeadlessApp::pick_folder(const std::string&) {
  {
    std::lock_guard lock(mu_);
    if (folder_answer_) return folder_answer_;
  }
  return env_path("QUILLMARK_TEST_DIALOG_FOLDER");
}

std::optional<fs::path> HeadlessApp::save_file(const std::string&, const std::vector<FileFilter>&) {
  {
    std::lock_guard lock(mu_);
    if (save_answer_) return save_answer_;
  }
  return env_path("QUILLMARK_TEST_DIALOG_SAVE");
}

bool HeadlessApp::can_open_dialog(Dialog kind) {
  {
    std::lock_guard lock(mu_);
    if (kind == Dialog::Folder ? folder_answer_.has_value() : save_answer_.has_value()) return true;
  }
  return env_path(kind == Dialog::Folder ? "QUILLMARK_TEST_DIALOG_FOLDER"
                                         : "QUILLMARK_TEST_DIALOG_SAVE")
      .has_value();
}

Result<void> HeadlessApp::reveal(const fs::path& p) {
  std::function<Result<void>(const std::vector<std::string>&)> opener;
  {
    std::lock_guard lock(mu_);
    opener = opener_;
  }
  if (!opener) return reveal_with_system(p);
  std::error_code ec;
  if (!fs::exists(p, ec))
    return AppError::io(error::code::kIoUnspecified, "No such file or directory");
  return opener({"xdg-open", (fs::is_directory(p, ec) ? p : p.parent_path()).string()});
}

Result<void> HeadlessApp::open_url(const std::string& url) {
  std::function<Result<void>(const std::vector<std::string>&)> opener;
  {
    std::lock_guard lock(mu_);
    opener = opener_;
  }
  if (!opener) return open_url_with_system(url);
  if (!opener_url_allowed(url)) return AppError::other("links of this kind are not opened");
  return opener({"xdg-open", url});
}

void HeadlessApp::allow_local_dir(const fs::path& dir) {
  scope_->allow(dir);
}

void HeadlessApp::relaunch() {
  std::function<void(int, bool)> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_exit_;
  }
  if (!exiting_.exchange(true) && cb) cb(0, true);
}

void HeadlessApp::exit(int code) {
  std::function<void(int, bool)> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_exit_;
  }
  if (!exiting_.exchange(true) && cb) cb(code, false);
}

void HeadlessApp::set_folder_answer(std::optional<fs::path> p) {
  std::lock_guard lock(mu_);
  folder_answer_ = std::move(p);
}
void HeadlessApp::set_save_answer(std::optional<fs::path> p) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(p);
}
void HeadlessApp::set_opener(std::function<Result<void>(const std::vector<std::string>&)> opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}
void HeadlessApp::set_on_exit(std::function<void(int, bool)> on_exit) {
  std::lock_guard lock(mu_);
  on_exit_ = std::move(on_exit);
}

// ---- HeadlessShell

namespace {
volatile std::sig_atomic_t g_signal = 0;
extern "C" void on_stop_signal(int sig) {
  g_signal = sig;
}
}  // namespace

std::shared_ptr<Updater> make_build_updater(
    std::function<void(std::string_view, const nlohmann::ordered_json&)> emit) {
  if (!updater_enabled()) return nullptr;
  return std::make_shared<Updater>(updater_settings_from_build(), std::string(app_version()),
                                   std::move(emit));
}

HeadlessShell::HeadlessShell()
    : events_(EventHub::create()),
      scope_(std::make_shared<LocalScope>()),
      app_(std::make_unique<HeadlessApp>(events_, scope_)) {
  app_->set_on_exit([this](int code, bool relaunch) { request_exit(code, relaunch); });
}

HeadlessShell::~HeadlessShell() {
  if (bridge_) bridge_->stop();
}

Result<void> HeadlessShell::start(Dispatch dispatch) {
  BridgeOptions o;
  o.dispatch = std::move(dispatch);
  o.events = events_;
  o.local_scope = scope_;
  o.app = app_.get();
  auto hub = events_;
  o.updater = make_build_updater(
      [hub](std::string_view e, const nlohmann::ordered_json& p) { hub->emit(e, p); });
  bridge_ = QM_TRY(Bridge::start(std::move(o)));
  return {};
}

void HeadlessShell::request_exit(int code, bool relaunch) {
  {
    std::lock_guard lock(mu_);
    if (exit_code_) return;
    exit_code_ = code;
    relaunch_ = relaunch;
  }
  cv_.notify_all();
}

int HeadlessShell::run(const std::function<void()>& announced) {
  if (!bridge_) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const std::string line = bridge_->url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (announced) announced();

  std::unique_lock lock(mu_);
  while (!exit_code_) {
    cv_.wait_for(lock, std::chrono::milliseconds(200));
    if (g_signal != 0 && !exit_code_) exit_code_ = 0;
  }
  const int code = *exit_code_;
  lock.unlock();
  bridge_->stop();
  return code;
}

Result<void> relaunch_self(char** argv) {
  const auto exe = platform::current_exe();
  if (!exe) return AppError::io(error::code::kIoUnspecified, "cannot find the running program");
  ::execv(exe->c_str(), argv);
  return AppError::io(error::code::kIoUnspecified,
                      std::string("relaunch failed: ") + std::strerror(errno));
}

}  // namespace qm::shell
