#pragma once
// The one shared state object of the process: built once by the setup hook, handed to
// every command, and cloned (by handle) into every long-running task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/settings.h"
#include "device/device_manager.h"
#include "error/app_error.h"
#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/single_flight.h"
#include "platform/tasks.h"
#include "shell/app_handle.h"

namespace qm::state {

// Wakes every thread waiting at the moment of the wake-up. A waiter takes a ticket
// first and then looks at its condition; a wake-up that comes after the ticket was
// taken is never missed, even when it comes before the wait starts.
class Notifier {
 public:
  using Ticket = std::uint64_t;
  Ticket ticket() const;
  // True when woken after `t` was taken; false when `limit` passed first.
  bool wait(Ticket t, std::chrono::milliseconds limit) const;
  void notify_all();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// A slot for the cancellation token of the activity in flight (empty when idle).
struct CancelSlot {
  std::mutex mu;
  std::optional<platform::CancellationToken> token;
};

// Chat-list results by list key; the chat picker defines the key text and fills the
// values with its `BackupChats` answers.
using ChatListKey = std::string;
using BackupChatsValue = platform::Json;
struct ChatListCache {
  std::mutex mu;  // never held across a wait
  std::map<ChatListKey, BackupChatsValue> entries;
};

// Forgets every listing: a sync run changes what the chats would show as new.
void clear_chat_list_cache(ChatListCache& cache);

// Single-flight tables of the three counting commands. Keys are the backup (and
// account) the count is for; the values are the commands' answers.
using CountKey = std::string;
using CountAnswer = Result<platform::Json>;
using BackupCountsFlights = platform::SingleFlight<CountKey, CountAnswer>;
using NewContentFlights = platform::SingleFlight<CountKey, CountAnswer>;
using GalleryBreakdownFlights = platform::SingleFlight<CountKey, CountAnswer>;

// How long a command waits for the start-up session restore before it goes on.
inline constexpr std::chrono::milliseconds kBootstrapWait{3000};

// The base URL handed to the services: ends in exactly the "/" it was given, or one
// added when it had none.
std::string normalize_api_base(std::string_view api_base);

class AppState {
 public:
  // Builds every service and the process's one HTTP client (30 s per request, 10 s to
  // connect); `api_base` is normalised before the services get it. `shutdown` is the
  // program's shutdown token: when it is cancelled every request of that client ends.
  static std::shared_ptr<AppState> create(std::shared_ptr<shell::AppHandle> app,
                                          std::string_view api_base,
                                          platform::CancellationToken shutdown = {});

  std::shared_ptr<auth::SessionSlot> session;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::UserProfileService> profile;
  std::shared_ptr<device::DeviceManager> device_manager;
  std::shared_ptr<auth::SettingsService> settings;
  std::shared_ptr<shell::AppHandle> app;
  std::shared_ptr<auth::AuthCoordinator> coordinator;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<std::atomic<bool>> sync_in_flight;
  std::shared_ptr<CancelSlot> sync_cancel;
  std::shared_ptr<CancelSlot> chat_list_cancel;
  std::shared_ptr<ChatListCache> chat_list_cache;
  std::shared_ptr<BackupCountsFlights> backup_counts_flights;
  std::shared_ptr<NewContentFlights> new_content_flights;
  std::shared_ptr<GalleryBreakdownFlights> gallery_breakdown_flights;
  std::shared_ptr<std::atomic<bool>> bootstrap_done;
  std::shared_ptr<Notifier> bootstrap_notify;
  // Work that outlives the command that started it (the run-history pushes and the
  // launch flush): tracked here, and at shutdown cancelled through `background_cancel`
  // and joined before the commands are, so quitting never waits on the service.
  std::shared_ptr<platform::TaskSpawner> background;
  platform::CancellationToken background_cancel;

  // Cancels the sync in flight and the background work, then waits for the latter.
  void stop_background_work();

  // Returns at once when the session restore has finished; otherwise waits for it at
  // most `limit`. True when the restore has finished. A time-out is not an error: the
  // caller goes on with whatever the session slot holds.
  bool wait_for_bootstrap(std::chrono::milliseconds limit = kBootstrapWait) const;
  // Called once by the bootstrap task after the session is stored: publishes the flag,
  // then wakes every waiter, so a waiter that sees the flag also sees the session.
  void mark_bootstrap_done();

 private:
  AppState() = default;
};

}  // namespace qm::state
