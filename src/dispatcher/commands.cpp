#include "dispatcher/commands.h"

#include "app/export_logs.h"
#include "app/frontend.h"
#include "auth/commands.h"
#include "auth/first_run.h"
#include "db/cache_db.h"
#include "device/backup_dir_commands.h"
#include "device/commands.h"
#include "gallery/commands.h"
#include "gallery/gallery_upload_service.h"
#include "orchestrator/driver_steps.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/source_detection.h"
#include "orchestrator/sync_commands.h"
#include "orchestrator/views.h"
#include "parse/commands.h"
#include "picker/chat_list.h"
#include "picker/counts_commands.h"
#include "upload/forget_backup.h"
#include "upload/token_source.h"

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
  std::optional<std::string> from =
      outcome->installed ? outcome->from_version : std::optional<std::string>(QM_VERSION);
  j["fromVersion"] = from ? Json(*from) : Json(nullptr);
  j["toVersion"] = outcome->to_version ? Json(*outcome->to_version) : Json(nullptr);
  return j;
}

// ---- Accounts

Result<Json> login(const Context& ctx, const Args& a) {
  return auth::commands::login(*ctx.state->auth, *ctx.state->session, a.str("email"),
                               a.str("password"));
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
  auto profile = auth::commands::get_user_profile(*ctx.state->profile);
  // The account is known again (after a sign-in, its id comes with its profile): runs it
  // made that still wait for the service go now.
  if (profile && !profile->is_null()) orchestrator::flush_signed_in_user_runs(ctx.state);
  return profile;
}

// ---- Phone connection and backup

namespace dc = device::commands;

device::DeviceManager& devices(const Context& ctx) {
  return *ctx.state->device_manager;
}

Result<Json> check_env(const Context& ctx, const Args&) {
  return dc::check_env(devices(ctx), ctx.shutdown);
}
Result<Json> start_device_polling(const Context& ctx, const Args&) {
  return dc::start_device_polling(devices(ctx));
}
Result<Json> stop_device_polling(const Context& ctx, const Args&) {
  return dc::stop_device_polling(devices(ctx));
}
Result<Json> pair_device(const Context& ctx, const Args& a) {
  return dc::pair_device(devices(ctx), a.str("udid"), ctx.shutdown);
}
Result<Json> validate_pair(const Context& ctx, const Args& a) {
  return dc::validate_pair(devices(ctx), a.str("udid"), ctx.shutdown);
}
Result<Json> disable_encryption(const Context& ctx, const Args& a) {
  return dc::disable_encryption(devices(ctx), a.str("udid"), a.str("password"), ctx.shutdown);
}
Result<Json> install_apple_devices(const Context&, const Args&) {
  return dc::install_apple_devices();
}
Result<Json> start_apple_devices(const Context&, const Args&) {
  return dc::start_apple_devices();
}
Result<Json> start_backup(const Context& ctx, const Args& a) {
  return dc::start_backup(devices(ctx), a.str("udid"), a.boolean("full"));
}
Result<Json> cancel_backup(const Context& ctx, const Args&) {
  return dc::cancel_backup(devices(ctx));
}
Result<Json> get_backup_dir(const Context& ctx, const Args&) {
  return dc::get_backup_dir(*ctx.state->settings);
}
Result<Json> set_backup_dir(const Context& ctx, const Args& a) {
  return dc::set_backup_dir(*ctx.state->settings, a.str("path"));
}
Result<Json> check_disk_space(const Context&, const Args& a) {
  return dc::check_disk_space(a.str("path"));
}
// The backup's retry rows go with it.
Result<Json> delete_backup(const Context&, const Args& a) {
  return dc::delete_backup(a.str("backupPath"), upload::forget_backup_retries);
}
Result<Json> clean_encrypted_backup(const Context& ctx, const Args& a) {
  return dc::clean_encrypted_backup(devices(ctx), a.str("udid"));
}

// ---- Backup reading

Result<Json> list_existing_backups(const Context& ctx, const Args&) {
  auto folder = ctx.state->settings->get_or_default_backup_dir();
  if (!folder) {
    return AppError::io(error::code::kIoUnspecified,
                        "read backup_dir setting: " + folder.error().fmt());
  }
  return parse::list_existing_backups(*folder);
}

Result<Json> validate_existing_backup(const Context&, const Args& a) {
  return parse::validate_existing_backup(a.str("backupPath"));
}

Result<Json> check_backup_completeness(const Context&, const Args& a) {
  return parse::check_backup_completeness(a.str("backupPath"));
}

// ---- Photos library and gallery.

gallery::commands::UserId session_user_id(const state::AppState& st) {
  std::shared_lock lock(st.session->mu);
  return st.session->session ? st.session->session->user_id : std::nullopt;
}

// Lets the page load the backup's photos and thumbnails by path: only a real backup
// folder (one that holds Manifest.db), by its canonical path.
void allow_backup_files(const Context& ctx, const std::string& backup_path) {
  std::error_code ec;
  const auto dir = std::filesystem::canonical(backup_path, ec);
  if (ec || !std::filesystem::is_regular_file(dir / "Manifest.db", ec)) return;
  ctx.app->allow_local_dir(dir);
}

gallery::commands::IdSet server_synced(const Context& ctx, bool force_refresh) {
  const auto st = ctx.state;
  gallery::commands::SyncStateCache::Fetch fetch;
  fetch.user = [st] { return session_user_id(*st); };
  fetch.sync_state = [st] {
    gallery::GalleryUploadService client(
        st->http, st->auth->api_base(),
        std::make_shared<upload::AuthTokenSource>(st->auth, st->session));
    return client.get_sync_state();
  };
  if (auto db = db::cache_db_path()) fetch.db_path = *db;
  return gallery::commands::SyncStateCache::process().server_synced(fetch, force_refresh);
}

Result<Json> get_gallery_stats(const Context& ctx, const Args&) {
  const std::string db = QM_TRY(db::cache_db_path());
  return gallery::commands::get_gallery_stats(db, session_user_id(*ctx.state));
}

Result<Json> list_gallery_albums(const Context& ctx, const Args& a) {
  allow_backup_files(ctx, a.str("backupPath"));
  return gallery::commands::list_gallery_albums(a.str("backupPath"));
}

Result<Json> count_gallery_pending_retry(const Context& ctx, const Args& a) {
  const std::string db = QM_TRY(db::cache_db_path());
  return Json(QM_TRY(gallery::commands::count_gallery_pending_retry(db, session_user_id(*ctx.state),
                                                                    a.str("backupPath"))));
}

Result<Json> list_album_assets(const Context& ctx, const Args& a) {
  allow_backup_files(ctx, a.str("backupPath"));
  const std::string db = QM_TRY(db::cache_db_path());
  const auto user = session_user_id(*ctx.state);
  auto ids = server_synced(ctx, false);
  return gallery::commands::list_album_assets(db, user, a.str("backupPath"), a.str("albumId"),
                                              std::move(ids));
}

Result<Json> count_gallery_breakdown(const Context& ctx, const Args& a) {
  const std::string backup = a.str("backupPath");
  const auto user = session_user_id(*ctx.state);
  // One computation per backup and user: another account's answer is never shared.
  return ctx.state->gallery_breakdown_flights->run(
      gallery::commands::breakdown_key(backup, user), [&]() -> state::CountAnswer {
        const std::string db = QM_TRY(db::cache_db_path());
        auto ids = server_synced(ctx, true);
        return gallery::commands::count_gallery_breakdown_inner(db, user, backup, std::move(ids));
      });
}

// ---- Sync driver, run history and sync-state views

namespace orch = orchestrator;

template <class T>
std::optional<std::string> decode_problem(const platform::JsonResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().message;
}
std::optional<std::string> check_selection(const Json& v) {
  return decode_problem(orch::sync_source_selection_from_json(v));
}
std::optional<std::string> check_mode(const Json& v) {
  return decode_problem(orch::sync_mode_from_json(v));
}

Result<Json> sync_all_sources(const Context& ctx, const Args& a) {
  const auto selection = orch::sync_source_selection_from_json(*a.value("selection")).value();
  const auto mode = orch::sync_mode_from_json(*a.value("mode")).value();
  static const orch::SourceSteps steps = orch::real_source_steps();
  return orch::to_json(
      orch::sync_all_sources(ctx.app, ctx.state, a.str("backupPath"), selection, mode, steps));
}
Result<Json> cancel_sync(const Context& ctx, const Args&) {
  return Json(orch::cancel_sync(*ctx.state));
}
Result<Json> list_sync_runs(const Context& ctx, const Args& a) {
  return orch::list_sync_runs(ctx.state, a.opt_u32("limit"));
}
Result<Json> get_chat_sync_summary(const Context& ctx, const Args& a) {
  return orch::get_chat_sync_summary(*ctx.state, a.str("source"), a.str("chatRef"));
}
Result<Json> get_server_chat_sync_state(const Context& ctx, const Args&) {
  return orch::get_server_chat_sync_state(*ctx.state);
}
Result<Json> detect_available_sources(const Context&, const Args& a) {
  return orch::to_json(orch::detect_available_sources(a.str("backupPath")));
}
Result<Json> count_pending_failed_attachments(const Context& ctx, const Args&) {
  return orch::count_pending_failed_attachments(*ctx.state);
}

// ---- Source picker

Result<Json> list_backup_chats(const Context& ctx, const Args& a) {
  return picker::list_backup_chats_inner(*ctx.state, a.str("backupPath"), a.opt_str("fromDate"),
                                         a.opt_str("toDate"), false);
}

Result<Json> list_backup_chat_names(const Context& ctx, const Args& a) {
  return picker::list_backup_chats_inner(*ctx.state, a.str("backupPath"), a.opt_str("fromDate"),
                                         a.opt_str("toDate"), true);
}

// Answers null whether or not a listing was running.
Result<void> cancel_chat_list(const Context& ctx, const Args&) {
  picker::cancel_chat_list(*ctx.state);
  return {};
}

Result<Json> count_backup_messages(const Context& ctx, const Args& a) {
  return picker::count_backup_messages(*ctx.state, a.str("backupPath"),
                                       orch::clear_ledger_if_server_empty);
}

Result<Json> count_new_content(const Context& ctx, const Args& a) {
  return picker::count_new_content(*ctx.state, a.str("backupPath"),
                                   orch::clear_ledger_if_server_empty);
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
    {"sync_all_sources", {{"backupPath", S}, {"selection", O, !opt, check_selection}, {"mode", S, !opt, check_mode}}, sync_all_sources},
    {"cancel_sync", {}, cancel_sync},
    {"detect_available_sources", {{"backupPath", S}}, detect_available_sources},
    {"list_sync_runs", {{"limit", U, opt}}, list_sync_runs},
    {"get_chat_sync_summary", {{"source", S}, {"chatRef", S}}, get_chat_sync_summary},
    {"get_server_chat_sync_state", {}, get_server_chat_sync_state},
    {"count_pending_failed_attachments", {}, count_pending_failed_attachments},
    // Source picker.
    {"list_backup_chats", {{"backupPath", S}, {"fromDate", S, opt}, {"toDate", S, opt}}, list_backup_chats},
    {"list_backup_chat_names", {{"backupPath", S}, {"fromDate", S, opt}, {"toDate", S, opt}}, list_backup_chat_names},
    {"cancel_chat_list", {}, returning_null(cancel_chat_list)},
    {"count_backup_messages", {{"backupPath", S}}, count_backup_messages},
    {"count_new_content", {{"backupPath", S}}, count_new_content},
    // Photos library and gallery.
    {"get_gallery_stats", {}, get_gallery_stats},
    {"list_gallery_albums", {{"backupPath", S}}, list_gallery_albums},
    {"list_album_assets", {{"backupPath", S}, {"albumId", S}}, list_album_assets},
    {"count_gallery_pending_retry", {{"backupPath", S}}, count_gallery_pending_retry},
    {"count_gallery_breakdown", {{"backupPath", S}}, count_gallery_breakdown},
  };
  // clang-format on
}

}  // namespace qm::dispatcher
