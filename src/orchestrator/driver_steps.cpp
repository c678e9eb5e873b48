#include "orchestrator/driver_steps.h"

#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "logging/log.h"
#include "orchestrator/sync_runs.h"
#include "whatsapp/wa_runs.h"

namespace qm::orchestrator {

namespace {

// A phone backup is there while its manifest is: a folder deleted (or moved) since it
// was chosen is missing, and the source says so instead of failing on its first read.
// A manifest that is there but cannot be opened (a link, a FIFO, empty, damaged) is
// said to be that, naming it: the backup has not left this computer.
Result<void> require_backup(const std::string& backup_path) {
  std::error_code ec;
  const auto manifest = db::BackupFolder::manifest_path(backup_path);
  if (std::filesystem::symlink_status(manifest, ec).type() ==
      std::filesystem::file_type::not_found) {
    logging::warn(kSyncAllTarget, "orchestrator: the backup folder is gone \u2014 source not run");
    return AppError::io(error::code::kIoUnspecified, kBackupMissingText);
  }
  QM_TRY(db::BackupFolder::open(backup_path));
  return {};
}

// What an iMessage run takes of the driver's context.
RunContext message_run(const StepContext& c) {
  RunContext r;
  r.events = c.events;
  r.state = c.state;
  r.user = c.user;
  r.profile = c.profile;
  if (c.selection) {
    r.chat_ids = c.selection->imessage_chat_ids;
    r.phone_selected = c.selection->imessage;
    r.mac_selected = c.selection->mac_messages;
  }
  r.backup_path = c.backup_path;
  if (c.from) r.window_start = c.from->utc;
  if (c.to) r.window_end = c.to->utc;
  r.cancel = c.cancel;
  r.tally = c.tally;
  return r;
}

// What a WhatsApp run takes of the driver's context: the run's account, its token
// source and its profile flag, so nothing of this run goes out under another account.
Result<whatsapp::WaRunContext> whatsapp_run(const StepContext& c) {
  const std::shared_ptr<state::AppState>& st = c.state;
  if (!c.profile) return AppError::internal("WhatsApp sync: no profile for the run");
  whatsapp::WaRunContext r;
  r.events = c.events;
  r.http = st->http;
  r.api_base = st->auth->api_base();
  r.tokens = c.user.tokens;
  r.cache_db_path = QM_TRY(db::cache_db_path());
  r.user_id = c.user.id;
  r.image_processing_enabled = st->settings->get_image_processing_enabled();
  r.tally = c.tally;
  r.update_sync_complete = [st, user = c.user](bool complete) {
    return post_sync_complete(*st, user, auth::SyncSource::WhatsApp, complete);
  };
  return r;
}

SourceResult whatsapp_result(const whatsapp::WaRunResult& w) {
  SourceResult r;
  r.attempted = true;
  r.success = true;
  r.messages_synced = w.messages_synced;
  r.media_synced = w.media_synced;
  r.chats_synced = w.chats_synced;
  r.messages_new = w.messages_new;
  r.media_new = w.media_new;
  r.media_unresolved = w.media_unresolved;
  r.media_not_staged = w.media_not_staged;
  r.media_pending_retry = w.media_pending_retry;
  r.messages_left_out = w.messages_left_out;
  r.media_uploaded = w.media_uploaded;
  r.messages_uploaded = w.messages_uploaded;
  r.oldest_message_at = w.oldest_message_at;
  r.messages_unreadable = w.messages_unreadable;
  return r;
}

const std::optional<std::vector<std::string>>& whatsapp_chats(const StepContext& c) {
  static const std::optional<std::vector<std::string>> all;
  return c.selection ? c.selection->whatsapp_chat_ids : all;
}

Result<SourceResult> run_whatsapp_step(const StepContext& c) {
  QM_TRY(require_backup(c.backup_path));
  const auto ctx = QM_TRY(whatsapp_run(c));
  std::optional<platform::UtcTime> from, to;
  if (c.from) from = c.from->utc;
  if (c.to) to = c.to->utc;
  auto r = QM_TRY(whatsapp::run_whatsapp(ctx, *c.profile, c.backup_path, whatsapp_chats(c), from,
                                         to, c.cancel));
  return whatsapp_result(r);
}

Result<SourceResult> run_whatsapp_backfill_step(const StepContext& c) {
  QM_TRY(require_backup(c.backup_path));
  const auto ctx = QM_TRY(whatsapp_run(c));
  auto r = QM_TRY(
      whatsapp::run_whatsapp_backfill(ctx, *c.profile, c.backup_path, whatsapp_chats(c), c.cancel));
  return whatsapp_result(r);
}

}  // namespace

SourceResult gallery_result(const gallery::GalleryRunCounts& c) {
  SourceResult r;
  r.attempted = true;
  r.success = true;
  r.media_uploaded = c.uploaded;
  r.media_new = c.uploaded;
  r.media_synced = c.in_run > c.unresolved ? c.in_run - c.unresolved : 0;
  r.media_unresolved = c.unresolved;
  r.media_pending_retry = c.pending_retry;
  r.media_duplicate_content = c.duplicate_content;
  return r;
}

Result<SourceResult> run_gallery(const StepContext& ctx,
                                 const GalleryServiceFactory& make_service) {
  state::AppState& st = *ctx.state;
  // 1. The asset filter: a set of the listed ids, or none.
  gallery::AssetFilter filter;
  if (ctx.selection && ctx.selection->gallery_asset_ids) {
    filter.emplace(ctx.selection->gallery_asset_ids->begin(),
                   ctx.selection->gallery_asset_ids->end());
  }
  // 2. A valid token of the run's account first; the token itself is the gallery
  // client's business.
  if (auto token = ctx.user.tokens->current_token(); !token) {
    return AppError::auth(error::code::kAuthUnspecified, "Auth: " + token.error().message());
  }
  // 3.
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("gallery: before start");
  // 4-7. The run's account, which its token source is held to.
  const std::string db_path = QM_TRY(db::cache_db_path());
  gallery::GalleryRunDeps deps{ctx.events, st.http, st.auth->api_base(), st.auth,
                               st.session, db_path, ctx.user.id,         ctx.tally};
  std::unique_ptr<gallery::GalleryRunService> service = QM_TRY(make_service(deps));
  // 8-9.
  const bool image_processing = st.settings->get_image_processing_enabled();
  gallery::GalleryRunCounts counts = QM_TRY(service->forward_sync(
      ctx.backup_path, filter, ctx.cancel, ctx.from, ctx.to, image_processing));
  return gallery_result(counts);
}

SourceSteps real_source_steps() {
  SourceSteps steps;
  steps.imessage = [](const StepContext& c) -> Result<SourceResult> {
    QM_TRY(require_backup(c.backup_path));
    return run_imessage(message_run(c), c.backup_path);
  };
  steps.imessage_backfill = [](const StepContext& c) -> Result<SourceResult> {
    QM_TRY(require_backup(c.backup_path));
    return run_imessage_backfill_inner(message_run(c), c.backup_path);
  };
  steps.mac_messages = [](const StepContext& c) { return run_mac_messages(message_run(c)); };
  steps.whatsapp = run_whatsapp_step;
  steps.whatsapp_backfill = run_whatsapp_backfill_step;
  steps.gallery = [](const StepContext& ctx) -> Result<SourceResult> {
    QM_TRY(require_backup(ctx.backup_path));
    return run_gallery(ctx, gallery::make_gallery_run_service);
  };
  return steps;
}

}  // namespace qm::orchestrator
