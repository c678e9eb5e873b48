#include "dispatcher/commands.h"

#include "app/export_logs.h"
#include "app/frontend.h"
#include "auth/commands.h"
#include "auth/first_run.h"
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
    {"check_env", {}, {}},
    {"start_device_polling", {}, {}},
    {"stop_device_polling", {}, {}},
    {"pair_device", {{"udid", S}}, {}},
    {"validate_pair", {{"udid", S}}, {}},
    {"disable_encryption", {{"udid", S}, {"password", S}}, {}},
    {"install_apple_devices", {}, {}},
    {"start_apple_devices", {}, {}},
    {"start_backup", {{"udid", S}, {"full", B}}, {}},
    {"cancel_backup", {}, {}},
    {"get_backup_dir", {}, {}},
    {"set_backup_dir", {{"path", S}}, {}},
    {"check_disk_space", {{"path", S}}, {}},
    {"delete_backup", {{"backupPath", S}}, {}},
    {"clean_encrypted_backup", {{"udid", S}}, {}},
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
