#include "dispatcher/commands.h"

#include "app/export_logs.h"
#include "app/frontend.h"
#include "auth/commands.h"
#include "auth/first_run.h"
#include "device/backup_dir_commands.h"
#include "device/commands.h"
#include "parse/commands.h"

namespace qm::dispatcher {

using platform::Json;

namespace {

constexpr ArgType S = ArgType::String;
constexpr ArgType B = ArgType::Bool;
constexpr ArgType U = ArgType::U32;
constexpr ArgType O = ArgType::Object;
constexpr ArgType A = ArgType::Any;
constexpr bool opt = true;

// ---- Bodies: decode, call the service, encode.

Result<void> log_from_frontend(const Context&, const Args& a) {
  app::log_from_frontend(a.str("level"), a.opt_str("target"), a.str("message"), a.value("fields"));
  return {};
}

Result<Json> export_logs(const Context& ctx, const Args& a) {
  std::string path =
      QM_TRY(app::export_logs(*ctx.app, a.opt_str("destinationPath"), app::default_export_env()));
  return Json(std::move(path));
}

Result<void> open_external_url(const Context& ctx, const Args& a) {
  return app::open_external_url(*ctx.app, a.str("url"));
}

Result<void> set_update_pending(const Context&, const Args& a) {
  auto r = auth::first_run::set_update_pending(a.boolean("pending"), a.opt_str("targetVersion"));
  if (!r) return AppError::internal("set_update_pending failed: " + r.error().message());
  return {};
}

Result<Json> take_update_outcome(const Context&, const Args&) {
  auto outcome = auth::first_run::take_update_outcome();
  if (!outcome) return Json(nullptr);
  Json j;
  j["installed"] = outcome->installed;
  // An update that did not install is reported against the running version.
  std::optional<std::string> from = outcome->installed ? outcome->from_version : std::optional<std::string>(QM_VERSION);
  j["fromVersion"] = from ? Json(*from) : Json(nullptr);
  j["toVersion"] = outcome->to_version ? Json(*outcome->to_version) : Json(nullptr);
  return j;
}

// ---- Accounts

Result<Json> login(const Context& ctx, const Args& a) {
  return auth::commands::login(*ctx.state->auth, *ctx.state->session, a.str("email"), a.str("password"));
}

Result<Json> logout(const Context& ctx, const Args&) {
  auto& slot = *ctx.state->sync_cancel;
  return auth::commands::logout(*ctx.state->session, slot.mu, slot.token);
}

Result<Json> get_current_session(const Context& ctx, const Args&) {
  auto st = ctx.state;
  return auth::commands::get_current_session(*st->session, [st] { st->wait_for_bootstrap(); });
}

Result<Json> get_user_profile(const Context& ctx, const Args&) {
  return auth::commands::get_user_profile(*ctx.state->profile);
}

// ---- Phone connection and backup

namespace dc = device::commands;

device::DeviceManager& devices(const Context& ctx) { return *ctx.state->device_manager; }

Result<Json> check_env(const Context& ctx, const Args&) { return dc::check_env(devices(ctx)); }
Result<Json> start_device_polling(const Context& ctx, const Args&) { return dc::start_device_polling(devices(ctx)); }
Result<Json> stop_device_polling(const Context& ctx, const Args&) { return dc::stop_device_polling(devices(ctx)); }
Result<Json> pair_device(const Context& ctx, const Args& a) { return dc::pair_device(devices(ctx), a.str("udid")); }
Result<Json> validate_pair(const Context& ctx, const Args& a) { return dc::validate_pair(devices(ctx), a.str("udid")); }
Result<Json> disable_encryption(const Context& ctx, const Args& a) {
  return dc::disable_encryption(devices(ctx), a.str("udid"), a.str("password"));
}
Result<Json> install_apple_devices(const Context&, const Args&) { return dc::install_apple_devices(); }
Result<Json> start_apple_devices(const Context&, const Args&) { return dc::start_apple_devices(); }
Result<Json> start_backup(const Context& ctx, const Args& a) {
  return dc::start_backup(devices(ctx), a.str("udid"), a.boolean("full"));
}
Result<Json> cancel_backup(const Context& ctx, const Args&) { return dc::cancel_backup(devices(ctx)); }
Result<Json> get_backup_dir(const Context& ctx, const Args&) { return dc::get_backup_dir(*ctx.state->settings); }
Result<Json> set_backup_dir(const Context& ctx, const Args& a) {
  return dc::set_backup_dir(*ctx.state->settings, a.str("path"));
}
Result<Json> check_disk_space(const Context&, const Args& a) { return dc::check_disk_space(a.str("path")); }
Result<Json> delete_backup(const Context&, const Args& a) { return dc::delete_backup(a.str("backupPath")); }
Result<Json> clean_encrypted_backup(const Context& ctx, const Args& a) {
  return dc::clean_encrypted_backup(devices(ctx), a.str("udid"));
}

// ---- Backup reading

Result<Json> list_existing_backups(const Context& ctx, const Args&) {
  return parse::list_existing_backups(*ctx.state->settings);
}

Result<Json> validate_existing_backup(const Context&, const Args& a) {
  return parse::validate_existing_backup(a.str("backupPath"));
}

Result<Json> check_backup_completeness(const Context&, const Args& a) {
  return parse::check_backup_completeness(a.str("backupPath"));
}

}  // namespace

std::vector<Command> command_table() {
  // clang-format off
  return {
    // Application core.
    {"log_from_frontend", {{"level", S}, {"target", S, opt}, {"message", S}, {"fields", A, opt}}, returning_null(log_from_frontend)},
    {"export_logs", {{"destinationPath", S, opt}}, export_logs},
    {"open_external_url", {{"url", S}}, returning_null(open_external_url)},
    // Accounts and session.
    {"login", {{"email", S}, {"password", S}}, login},
    {"logout", {}, logout},
    {"get_current_session", {}, get_current_session},
    {"get_user_profile", {}, get_user_profile},
    {"set_update_pending", {{"pending", B}, {"targetVersion", S, opt}}, returning_null(set_update_pending)},
    {"take_update_outcome", {}, take_update_outcome},
    // Phone connection and backup.
    {"check_env", {}, check_env},
    {"start_device_polling", {}, start_device_polling},
    {"stop_device_polling", {}, stop_device_polling},
    {"pair_device", {{"udid", S}}, pair_device},
    {"validate_pair", {{"udid", S}}, validate_pair},
    {"disable_encryption", {{"udid", S}, {"password", S}}, disable_encryption},
    {"install_apple_devices", {}, install_apple_devices},
    {"start_apple_devices", {}, start_apple_devices},
    {"start_backup", {{"udid", S}, {"full", B}}, start_backup},
    {"cancel_backup", {}, cancel_backup},
    {"get_backup_dir", {}, get_backup_dir},
    {"set_backup_dir", {{"path", S}}, set_backup_dir},
    {"check_disk_space", {{"path", S}}, check_disk_space},
    {"delete_backup", {{"backupPath", S}}, delete_backup},
    {"clean_encrypted_backup", {{"udid", S}}, clean_encrypted_backup},
    // Backup reading.
    {"list_existing_backups", {}, list_existing_backups},
    {"check_backup_completeness", {{"backupPath", S}}, check_backup_completeness},
    {"validate_existing_backup", {{"backupPath", S}}, validate_existing_backup},
    // Sync driver, run history and sync-state views.
    {"sync_all_sources", {{"backupPath", S}, {"selection", O}, {"mode", S}}, {}},
    {"cancel_sync", {}, {}},
    {"detect_available_sources", {{"backupPath", S}}, {}},
    {"list_sync_runs", {{"limit", U, opt}}, {}},
    {"get_chat_sync_summary", {{"source", S}, {"chatRef", S}}, {}},
    {"get_server_chat_sync_state", {}, {}},
    {"count_pending_failed_attachments", {}, {}},
    // Source picker.
    {"list_backup_chats", {{"backupPath", S}, {"fromDate", S, opt}, {"toDate", S, opt}}, {}},
    {"list_backup_chat_names", {{"backupPath", S}, {"fromDate", S, opt}, {"toDate", S, opt}}, {}},
    {"cancel_chat_list", {}, {}},
    {"count_backup_messages", {{"backupPath", S}}, {}},
    {"count_new_content", {{"backupPath", S}}, {}},
    // Photos library and gallery.
    {"get_gallery_stats", {}, {}},
    {"list_gallery_albums", {{"backupPath", S}}, {}},
    {"list_album_assets", {{"backupPath", S}, {"albumId", S}}, {}},
    {"count_gallery_pending_retry", {{"backupPath", S}}, {}},
    {"count_gallery_breakdown", {{"backupPath", S}}, {}},
  };
  // clang-format on
}

}  // namespace qm::dispatcher
