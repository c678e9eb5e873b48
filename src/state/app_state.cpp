#include "state/app_state.h"

#include "device/backup_dir_commands.h"

namespace qm::state {

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Notifier::wait(Ticket t, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return generation_ != t; });
}

void Notifier::notify_all() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

std::string normalize_api_base(std::string_view api_base) {
  std::string out(api_base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<shell::AppHandle> app,
                                           std::string_view api_base,
                                           platform::CancellationToken shutdown) {
  const std::string base = normalize_api_base(api_base);
  std::shared_ptr<AppState> s(new AppState());
  // Background work ends with the program, and can be ended before it.
  s->background_cancel = shutdown.child();
  s->http = std::make_shared<platform::HttpClient>(platform::HttpClientOptions{
      std::chrono::seconds(30), std::chrono::seconds(10), {}, std::move(shutdown)});
  s->settings = std::make_shared<auth::SettingsService>();
  s->session = std::make_shared<auth::SessionSlot>();
  s->coordinator = std::make_shared<auth::AuthCoordinator>(app);
  s->auth = std::make_shared<auth::AuthService>(base, s->settings, s->http, s->coordinator);
  s->profile = std::make_shared<auth::UserProfileService>(base, s->http, s->session, s->auth);
  s->device_manager = std::make_shared<device::DeviceManager>(app);
  s->device_manager->set_backup_root_source(device::commands::backup_root_from(s->settings));
  s->app = std::move(app);
  s->sync_in_flight = std::make_shared<std::atomic<bool>>(false);
  s->sync_cancel = std::make_shared<CancelSlot>();
  s->chat_list_cancel = std::make_shared<CancelSlot>();
  s->chat_list_cache = std::make_shared<ChatListCache>();
  s->backup_counts_flights = std::make_shared<BackupCountsFlights>();
  s->new_content_flights = std::make_shared<NewContentFlights>();
  s->gallery_breakdown_flights = std::make_shared<GalleryBreakdownFlights>();
  s->bootstrap_done = std::make_shared<std::atomic<bool>>(false);
  s->bootstrap_notify = std::make_shared<Notifier>();
  s->background = std::make_shared<platform::TaskSpawner>();
  return s;
}

void clear_chat_list_cache(ChatListCache& cache) {
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

bool AppState::wait_for_bootstrap(std::chrono::milliseconds limit) const {
  if (bootstrap_done->load(std::memory_order_acquire)) return true;
  // Take the ticket before the second look: a restore that finishes in between has
  // already moved the notifier past the ticket, so the wait below returns at once.
  const Notifier::Ticket t = bootstrap_notify->ticket();
  if (bootstrap_done->load(std::memory_order_acquire)) return true;
  bootstrap_notify->wait(t, limit);
  return bootstrap_done->load(std::memory_order_acquire);
}

void AppState::stop_background_work() {
  {
    std::lock_guard lock(sync_cancel->mu);
    if (sync_cancel->token) sync_cancel->token->cancel();
  }
  background_cancel.cancel();
  background->join_all();
}

void AppState::mark_bootstrap_done() {
  bootstrap_done->store(true, std::memory_order_release);
  bootstrap_notify->notify_all();
}

}  // namespace qm::state
