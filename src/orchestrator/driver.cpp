#include "orchestrator/driver.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "logging/log.h"

namespace qm::orchestrator {

namespace {

using logging::display;

// The fixed texts of one source; nullptr where the source has no such line.
struct SourceTexts {
  SyncSource source;
  const char* starting_forward;
  const char* starting_backfill;
  const char* skip_log;
  const char* skip_event;
  const char* complete_timing;
  const char* complete_event;
  const char* cancel_log;
  const char* cancel_timing;
  const char* cancel_event;
  const char* fail_log;
  const char* fail_timing;
  const char* fail_event;
  bool timing_with_mode;  // the timing and failure lines carry the mode
};

constexpr SourceTexts kImessageTexts{
    SyncSource::Imessage,
    "Starting iMessage sync",
    "Starting iMessage historical backfill",
    "orchestrator: cancelled before iMessage source \u2014 skipping",
    "iMessage sync cancelled before start",
    "iMessage sync completed",
    "iMessage sync complete",
    "iMessage sync cancelled by user: ",
    "iMessage sync cancelled",
    "iMessage sync cancelled",
    "iMessage sync failed",
    "iMessage sync failed",
    "iMessage sync failed: ",
    true};

constexpr SourceTexts kMacTexts{SyncSource::MacMessages,
                                "Starting Mac Messages sync",
                                "Starting Mac Messages sync",
                                nullptr,
                                "Mac Messages sync cancelled before start",
                                nullptr,
                                "Mac Messages sync complete",
                                nullptr,
                                nullptr,
                                "Mac Messages sync cancelled",
                                "Mac Messages sync failed",
                                nullptr,
                                "Mac Messages sync failed: ",
                                false};

constexpr SourceTexts kWhatsappTexts{
    SyncSource::Whatsapp,
    "Starting WhatsApp sync",
    "Starting WhatsApp historical backfill",
    "orchestrator: cancelled before WhatsApp source \u2014 skipping",
    "WhatsApp sync cancelled before start",
    "WhatsApp sync completed",
    "WhatsApp sync complete",
    "WhatsApp sync cancelled by user: ",
    "WhatsApp sync cancelled",
    "WhatsApp sync cancelled",
    "WhatsApp sync failed",
    "WhatsApp sync failed",
    "WhatsApp sync failed: ",
    true};

constexpr SourceTexts kGalleryTexts{SyncSource::Gallery,
                                    "Starting gallery sync",
                                    "Starting gallery sync",
                                    "orchestrator: cancelled before gallery source \u2014 skipping",
                                    "Gallery sync cancelled before start",
                                    "Gallery sync completed",
                                    "Gallery sync complete",
                                    "Gallery sync cancelled by user: ",
                                    nullptr,
                                    "Gallery sync cancelled",
                                    "Gallery sync failed",
                                    nullptr,
                                    "Gallery sync failed: ",
                                    false};

constexpr const char* kProfileMissingText =
    "Could not load your account profile. Please check your connection and sign in again.";

void emit(platform::EventSink& events, OrchestratorStage stage, std::optional<SyncSource> source,
          std::string message) {
  try {
    events.emit(kOrchestratorProgressEvent,
                to_json(OrchestratorEvent{stage, source, std::move(message)}));
  } catch (const std::exception& e) {
    logging::warn(kSyncAllTarget, std::string("failed to emit orchestrator-progress: ") + e.what());
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

std::string code_text(const AppError& e) {
  return *e.code() ? e.code() : "cancelled";
}

// The run as it would be recorded if it ended now, kept for the caller's hooks: the
// results of the sources that ended, the running source's acknowledged counts, and every
// other selected source "interrupted". Its own copy, so an acknowledgement reported from
// an upload thread never reads the driver's summary while the driver writes it.
class LiveRun {
 public:
  LiveRun(const SyncSourceSelection& selection, const RunHooks& hooks) : hooks_(hooks) {
    for (SyncSource s : {SyncSource::Imessage, SyncSource::Whatsapp, SyncSource::Gallery,
                         SyncSource::MacMessages}) {
      if (!selection.selected(s)) continue;
      SourceResult& r = view_.of(s);
      r.attempted = true;
      r.error = kInterruptedText;
    }
  }

  void start(const std::string& user_id) {
    if (!hooks_.on_start) return;
    hooks_.on_start(user_id, view());
  }
  // `s` runs now; its acknowledgements are reported as they come.
  void begin(SyncSource s, const std::shared_ptr<upload::RunTally>& tally) {
    tally->set_on_change([this, s, t = tally.get()] {
      {
        std::lock_guard lock(mu_);
        if (ended_.contains(s)) return;
        set_acknowledged_counts(view_.of(s), *t);
      }
      report();
    });
  }
  void end(SyncSource s, const SourceResult& result) {
    {
      std::lock_guard lock(mu_);
      ended_[s] = true;
      view_.of(s) = result;
    }
    report();
  }

 private:
  SyncSummary view() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  void report() {
    if (hooks_.on_progress) hooks_.on_progress(view());
  }

  const RunHooks& hooks_;
  mutable std::mutex mu_;
  SyncSummary view_;
  std::map<SyncSource, bool> ended_;
};

// What a stopped source says: "cancelled", unless the run's account was signed out (its
// session ended, or someone signed out), which is what stopped it; no one cancelled it.
std::string stopped_text(const StepContext& ctx) {
  return still_signed_in(*ctx.state, ctx.user) ? "cancelled" : signed_out_error().fmt();
}

// Runs one selected source and folds its outcome into `result`. A source whose run's
// account is no longer signed in is not started: it ends with the signed-out error.
void run_source(const SourceTexts& t, SyncMode mode, const SourceStep& step, StepContext ctx,
                std::optional<bool> read_before, bool log_read_before, SourceResult& result,
                LiveRun& live) {
  const std::string log_source(source_log_text(t.source));
  const std::string mode_name(sync_mode_name(mode));
  const std::string mode_text =
      t.source == SyncSource::Gallery ? "full" : std::string(sync_mode_text(mode));
  platform::EventSink& events = *ctx.events;

  result.attempted = true;
  if (ctx.cancel.is_cancelled()) {
    result.error = stopped_text(ctx);
    result.error_kind.reset();
    if (t.skip_log) logging::info(kSyncAllTarget, t.skip_log);
    emit(events, OrchestratorStage::SourceFailed, t.source, t.skip_event);
    live.end(t.source, result);
    return;
  }
  // What the service acknowledges of this source is counted from here on, so a run that
  // ends early still says what reached the service.
  ctx.tally = std::make_shared<upload::RunTally>();
  live.begin(t.source, ctx.tally);
  emit(events, OrchestratorStage::SourceStarting, t.source,
       mode == SyncMode::Forward ? t.starting_forward : t.starting_backfill);
  if (log_read_before) log_sync_complete_read_before(log_source, read_before);

  const auto start = std::chrono::steady_clock::now();
  Result<SourceResult> outcome = [&]() -> Result<SourceResult> {
    if (!still_signed_in(*ctx.state, ctx.user)) {
      logging::warn(kSyncAllTarget,
                    "orchestrator: the run's account is no longer signed in \u2014 source not run",
                    {{"source", log_source}});
      return signed_out_error();
    }
    if (!step) return AppError::internal(log_source + " sync is not available in this build");
    try {
      return step(ctx);
    } catch (const std::exception& e) {
      return AppError::internal(log_source + " sync failed unexpectedly: " + e.what());
    }
  }();
  const std::uint64_t ms = elapsed_ms(start);

  if (outcome) {
    result = std::move(outcome).value();
    result.attempted = true;
    result.success = true;
    log_sync_summary(log_source, mode_text, result);
    if (t.complete_timing) {
      if (t.timing_with_mode) {
        logging::info("sync_timing", t.complete_timing,
                      {{"source", log_source}, {"mode", mode_name}, {"duration_ms", ms}});
      } else {
        logging::info("sync_timing", t.complete_timing,
                      {{"source", log_source}, {"duration_ms", ms}});
      }
    }
    emit(events, OrchestratorStage::SourceComplete, t.source, t.complete_event);
    live.end(t.source, result);
    return;
  }
  set_acknowledged_counts(result, *ctx.tally);

  const AppError& e = outcome.error();
  if (e.kind() == error::Kind::Cancelled) {
    if (t.cancel_log) logging::info(kSyncAllTarget, std::string(t.cancel_log) + e.fmt());
    if (t.cancel_timing) {
      logging::info("sync_timing", t.cancel_timing,
                    {{"source", log_source}, {"mode", mode_name}, {"duration_ms", ms}});
    }
    result.error = stopped_text(ctx);
    result.error_kind.reset();
    emit(events, OrchestratorStage::SourceFailed, t.source, t.cancel_event);
    live.end(t.source, result);
    // A cancelled message source makes every later source skip.
    if (t.source == SyncSource::Imessage || t.source == SyncSource::MacMessages)
      ctx.cancel.cancel();
    return;
  }

  const std::string code = code_text(e);
  if (t.timing_with_mode) {
    logging::error(kSyncAllTarget, t.fail_log,
                   {{"source", log_source},
                    {"mode", mode_name},
                    {"error_code", code},
                    {"error", display(e.fmt())}});
  } else {
    logging::error(kSyncAllTarget, t.fail_log,
                   {{"source", log_source}, {"error_code", code}, {"error", display(e.fmt())}});
  }
  if (t.fail_timing) {
    logging::error("sync_timing", t.fail_timing,
                   {{"source", log_source},
                    {"mode", mode_name},
                    {"duration_ms", ms},
                    {"error_code", code},
                    {"error", display(e.fmt())}});
  }
  result.success = false;
  const bool declined_gallery =
      t.source == SyncSource::Gallery && std::string_view(e.code()) == error::code::kNetHttp403;
  result.error = declined_gallery ? std::string(kGallery403Text) : e.fmt();
  result.error_kind = declined_gallery ? std::nullopt : source_failure_kind(e);
  emit(events, OrchestratorStage::SourceFailed, t.source, std::string(t.fail_event) + e.fmt());
  live.end(t.source, result);
}

bool session_present(const state::AppState& st) {
  std::shared_lock lock(st.session->mu);
  return st.session->session.has_value();
}

// The account of the run: the one whose profile was read, while it is the one signed
// in (and was so before the read, when the session named its user then). None when
// the session changed hands meanwhile.
std::optional<RunUser> take_run_user(const state::AppState& st,
                                     const auth::UserProfileResponse& profile,
                                     const std::optional<std::string>& before) {
  const std::optional<std::string> now = signed_in_user(st);
  const std::optional<std::string> id = profile.id && !profile.id->empty() ? profile.id : now;
  if (!id || now != id || (before && before != id)) return std::nullopt;
  return bind_run_user(st, *id);
}

// The profile of the run, or none after the selected sources were failed. A failure
// that ends the session ends only the run's own (`before`'s), never an account signed
// in while the profile was read.
std::optional<auth::UserProfileResponse> fetch_profile(state::AppState& st, SyncSummary& summary,
                                                       const SyncSourceSelection& selection,
                                                       const std::optional<std::string>& before) {
  auto fetched = st.profile->get_full_profile();
  if (fetched && *fetched) return std::move(**fetched);
  if (fetched) {
    logging::error(kSyncAllTarget,
                   "orchestrator: profile fetch returned None \u2014 signing user out");
    st.auth->handle_unauthorized_of(*st.session, auth::SessionExpiredReason::Expired, before);
    fail_selected_sources(summary, selection, kProfileMissingText, std::nullopt);
    return std::nullopt;
  }
  const auth::AuthError& e = fetched.error();
  const std::string text = e.fmt();
  logging::error(kSyncAllTarget, "orchestrator: profile fetch failed: " + text);
  const std::string message = "Profile fetch failed: " + text;
  if (!session_present(st)) {
    logging::warn(kSyncAllTarget,
                  "orchestrator: profile fetch ended the session \u2014 leaving it to the sign-in "
                  "screen",
                  {{"error", display(text)}});
    fail_selected_sources(summary, selection, message, std::nullopt);
  } else if (is_4xx_class(e)) {
    logging::warn(kSyncAllTarget,
                  "orchestrator: profile fetch returned a 4xx-class auth error \u2014 signing user "
                  "out",
                  {{"error", display(text)}});
    st.auth->handle_unauthorized_of(*st.session, auth::SessionExpiredReason::Expired, before);
    fail_selected_sources(summary, selection, message, std::nullopt);
  } else {
    fail_selected_sources(summary, selection, message, SourceFailureKind::Network);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SourceFailureKind> source_failure_kind(const AppError& e) {
  if (e.is_transport_error()) return SourceFailureKind::Network;
  const std::string_view code = e.code();
  if (e.kind() == error::Kind::Network && code == error::code::kNetLost)
    return SourceFailureKind::Network;
  if (code == error::code::kNetHttp5xx) return SourceFailureKind::Server;
  return std::nullopt;
}

bool is_4xx_class(const auth::AuthError& e) {
  using K = auth::AuthError::Kind;
  switch (e.kind()) {
    case K::Json:
    case K::UserNotFound:
    case K::EmptyField:
    case K::SessionExpired:
      return true;
    case K::Http: {
      const auto status = e.http_failure().status;
      // A time-out or rate limit passes; it says nothing about the session.
      return status && *status >= 400 && *status <= 499 && *status != 408 && *status != 429;
    }
    default:
      return false;
  }
}

std::optional<platform::OffsetDateTime> parse_wire_date(std::string_view field,
                                                        const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto parsed = platform::parse_rfc3339_with_offset(*value);
  if (parsed) return *parsed;
  logging::warn(kSyncAllTarget, "sync_all: unparseable date-range bound \u2014 ignoring",
                {{"error", display(parsed.error().message)},
                 {"value", *value},
                 {"field", std::string(field)}});
  return std::nullopt;
}

void set_acknowledged_counts(SourceResult& r, const upload::RunTally& tally) {
  const std::uint64_t messages = tally.messages();
  const std::uint64_t media = tally.media();
  r.messages_synced = r.messages_new = messages;
  r.media_synced = r.media_new = media;
  if (messages > 0) r.messages_uploaded = messages;
  if (media > 0) r.media_uploaded = media;
}

void fail_selected_sources(SyncSummary& summary, const SyncSourceSelection& selection,
                           const std::string& message, std::optional<SourceFailureKind> kind) {
  for (SyncSource s :
       {SyncSource::Imessage, SyncSource::Whatsapp, SyncSource::Gallery, SyncSource::MacMessages}) {
    if (!selection.selected(s)) continue;
    SourceResult& r = summary.of(s);
    r.attempted = true;
    r.error = message;
    r.error_kind = kind;
  }
}

void log_sync_summary(std::string_view source, std::string_view mode, const SourceResult& r) {
  const std::uint64_t messages_synced = r.messages_uploaded.value_or(r.messages_synced);
  const std::uint64_t not_synced = r.media_unresolved + r.media_pending_retry;
  const std::uint64_t media_synced =
      r.media_uploaded.value_or(r.media_synced > not_synced ? r.media_synced - not_synced : 0);
  const std::string text = std::string(source) + " " + std::string(mode) +
                           " summary \u2014 messages: " + std::to_string(r.messages_synced) +
                           " found / " + std::to_string(messages_synced) +
                           " synced \u00b7 attachments: " + std::to_string(r.media_synced) +
                           " found / " + std::to_string(media_synced) + " synced, " +
                           std::to_string(r.media_unresolved) + " unresolved, " +
                           std::to_string(r.media_pending_retry) + " queued-retry";
  logging::info("sync_summary", text,
                {{"source", std::string(source)},
                 {"mode", std::string(mode)},
                 {"success", r.success},
                 {"chats", r.chats_synced},
                 {"messages_found", r.messages_synced},
                 {"messages_synced", messages_synced},
                 {"messages_new", r.messages_new},
                 {"media_found", r.media_synced},
                 {"media_synced", media_synced},
                 {"media_new", r.media_new},
                 {"media_unresolved", r.media_unresolved},
                 {"media_pending_retry", r.media_pending_retry}});
}

void log_sync_complete_read_before(std::string_view source, std::optional<bool> flag) {
  if (!flag) {
    logging::info("sync_complete",
                  "sync_complete read-before \u2014 no server flag for " + std::string(source) +
                      " (local state is source of truth)",
                  {{"source", std::string(source)}, {"phase", "read_before"}});
    return;
  }
  const char* value = *flag ? "true" : "false";
  logging::info(
      "sync_complete",
      "sync_complete read-before \u2014 server reports " + std::string(source) +
          " sync_complete = " + value,
      {{"source", std::string(source)}, {"phase", "read_before"}, {"sync_complete", *flag}});
}

std::optional<bool> server_sync_complete(const auth::UserProfileResponse& profile,
                                         std::string_view source_name) {
  const auth::ExternalSource* s = profile.source(source_name);
  if (s == nullptr || !s->extra_data) return std::nullopt;
  if (s->extra_data->sync_complete) return s->extra_data->sync_complete;
  return s->extra_data->historical_sync_complete;
}

SyncSummary sync_all(const std::shared_ptr<platform::EventSink>& events,
                     const std::shared_ptr<state::AppState>& state, const std::string& backup_path,
                     const SyncSourceSelection& selection, SyncMode mode,
                     const platform::CancellationToken& cancel, const SourceSteps& steps,
                     const RunHooks& hooks) {
  SyncSummary summary;
  StepContext ctx;
  ctx.events = events;
  ctx.state = state;
  ctx.backup_path = backup_path;
  ctx.selection = &selection;
  ctx.from = parse_wire_date("fromDate", selection.from_date);
  ctx.to = parse_wire_date("toDate", selection.to_date);
  ctx.cancel = cancel;

  emit(*events, OrchestratorStage::Starting, std::nullopt,
       mode == SyncMode::Forward ? "Starting sync" : "Starting historical backfill");

  const std::optional<std::string> before = signed_in_user(*state);
  std::optional<auth::UserProfileResponse> profile =
      fetch_profile(*state, summary, selection, before);
  std::optional<RunUser> user;
  if (profile) {
    user = take_run_user(*state, *profile, before);
    if (!user) {
      logging::warn(kSyncAllTarget,
                    "orchestrator: the signed-in account changed while the profile was read "
                    "\u2014 no source runs");
      fail_selected_sources(summary, selection, signed_out_error().fmt(), std::nullopt);
    }
  }
  if (user) {
    LiveRun live(selection, hooks);
    live.start(user->id);
    ctx.user = *user;
    ctx.profile = &*profile;
    const bool forward = mode == SyncMode::Forward;
    if (selection.imessage) {
      run_source(kImessageTexts, mode, forward ? steps.imessage : steps.imessage_backfill, ctx,
                 server_sync_complete(*profile, "imessages"), true, summary.imessage, live);
    }
    if (selection.mac_messages) {
      run_source(kMacTexts, mode, steps.mac_messages, ctx, std::nullopt, false,
                 summary.mac_messages, live);
    }
    if (selection.whatsapp) {
      run_source(kWhatsappTexts, mode, forward ? steps.whatsapp : steps.whatsapp_backfill, ctx,
                 server_sync_complete(*profile, "whatsapp"), true, summary.whatsapp, live);
    }
    if (selection.gallery) {
      run_source(kGalleryTexts, mode, steps.gallery, ctx, std::nullopt, true, summary.gallery,
                 live);
    }
  }
  emit(*events, OrchestratorStage::AllComplete, std::nullopt, "Sync finished");
  return summary;
}

}  // namespace qm::orchestrator
