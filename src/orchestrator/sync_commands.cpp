#include "orchestrator/sync_commands.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "db/cache_db.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/run_history_service.h"
#include "platform/time.h"
#include "platform/uuid.h"

namespace qm::orchestrator {

namespace {

using logging::display;
using platform::Json;

std::string utc_text(std::chrono::system_clock::time_point t) {
  return platform::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                                      platform::FractionDigits::None);
}

// Releases the single-run flag however the command ends.
struct InFlightGuard {
  std::atomic<bool>& flag;
  ~InFlightGuard() { flag.store(false); }
};

Result<RunHistoryStore> open_outbox() {
  auto db_path = db::cache_db_path();
  return db_path ? RunHistoryStore::open(*db_path) : Result<RunHistoryStore>(db_path.error());
}

// The run's row in the outbox from the moment its account is known: written then as
// the run would be recorded if it ended at once, rewritten as sources end and as the
// service acknowledges, so a run the program never sees end (killed, out of disk)
// still leaves a true record under its account.
class RunRecorder {
 public:
  explicit RunRecorder(const RunFacts& facts) : facts_(facts) {}

  void start(const std::string& user, const SyncSummary& as_now) {
    std::lock_guard lock(mu_);
    user_ = user;
    auto store = open_outbox();
    if (!store) {
      logging::warn(kCommandsTarget, "run-history: store open failed at the run's start",
                    {{"error", display(store.error().fmt())}});
      return;
    }
    store_ = std::move(store).value();
    std::optional<SyncRunRecord> record = record_as_now(as_now);
    if (!record) return;
    auto claim = store_->begin(user, *record);
    if (!claim) {
      logging::warn(kCommandsTarget, "run-history: the run's first record failed",
                    {{"error", display(claim.error().fmt())}, {"run_id", facts_.run_id}});
      return;
    }
    claim_.emplace(std::move(claim).value());
  }
  void progress(const SyncSummary& as_now) {
    std::lock_guard lock(mu_);
    if (!store_) return;
    std::optional<SyncRunRecord> record = record_as_now(as_now);
    if (!record) return;
    if (auto r = store_->update_running(*record); !r && !update_failed_) {
      update_failed_ = true;  // once per run: a full disk fails every later write too
      logging::warn(kCommandsTarget, "run-history: keeping the run's record failed",
                    {{"error", display(r.error().fmt())}, {"run_id", facts_.run_id}});
    }
  }
  std::optional<std::string> user() const {
    std::lock_guard lock(mu_);
    return user_;
  }

 private:
  std::optional<SyncRunRecord> record_as_now(const SyncSummary& as_now) const {
    RunFacts f = facts_;
    f.finished = std::chrono::system_clock::now();
    return build_run_record(f, as_now);
  }

  const RunFacts& facts_;
  mutable std::mutex mu_;
  std::optional<std::string> user_;
  std::optional<RunHistoryStore> store_;
  // Held until the recorder goes, after the run's final record is written: another
  // program starting meanwhile leaves the run's row alone.
  std::optional<RunClaim> claim_;
  bool update_failed_ = false;
};

// A run the program stopped because it was quitting was cancelled by no one: its record
// says it was interrupted.
SyncSummary interrupted_by_quit(SyncSummary s) {
  for (SourceResult* r : {&s.imessage, &s.whatsapp, &s.gallery, &s.mac_messages}) {
    if (r->error == "cancelled") r->error = kInterruptedText;
  }
  return s;
}

// Writes the run's final record into the outbox under the account the run took at its
// start, whoever is signed in now, and starts its push when that account is the one
// signed in (else it waits for that account's next flush); logs and gives up on failure.
void record_and_push_run_history(const std::shared_ptr<state::AppState>& st,
                                 const std::optional<std::string>& run_user, const RunFacts& facts,
                                 const SyncSummary& summary) {
  if (!run_user) {
    logging::warn(kCommandsTarget, "run-history: no user_id in session \u2014 run not recorded");
    return;
  }
  std::optional<SyncRunRecord> record = build_run_record(facts, summary);
  if (!record) return;

  auto store = open_outbox();
  if (!store) {
    logging::warn(kCommandsTarget, "run-history: store open failed \u2014 run not recorded",
                  {{"error", display(store.error().fmt())}});
    return;
  }
  if (auto r = store->finish(*run_user, *record); !r) {
    logging::warn(kCommandsTarget, "run-history: insert failed \u2014 run not recorded",
                  {{"error", display(r.error().fmt())}, {"run_id", record->run_id}});
    return;
  }
  logging::info(kCommandsTarget, "run-history: run recorded locally", {{"run_id", record->run_id}});
  if (signed_in_user(*st) != run_user) {
    logging::info(kCommandsTarget,
                  "run-history: the run's account is not signed in \u2014 its record waits for "
                  "that account",
                  {{"run_id", record->run_id}});
    return;
  }

  auto service = std::make_shared<RunHistoryService>(make_history_service(*st, *store));
  st->background->spawn("run-history push", [service, record = *record, user = *run_user] {
    logging::run_catching_panic([&] {
      if (auto r = service->push(record, user); !r) {
        logging::warn(kCommandsTarget, "run-history: push failed \u2014 stays pending",
                      {{"error", display(r.error().fmt())}, {"run_id", record.run_id}});
      }
      service->flush_pending(user);
    });
  });
}

// Orders by "finishedAt" as an instant, newest first; unreadable times come last.
std::optional<platform::UtcTime> finished_instant(const SyncRunRecord& r) {
  auto t = platform::parse_rfc3339(r.finished_at);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

RunHistoryService make_history_service(const state::AppState& st, RunHistoryStore store) {
  return RunHistoryService(std::move(store), st.http, st.auth->api_base(), st.session,
                           std::make_shared<upload::AuthTokenSource>(st.auth, st.session),
                           st.background_cancel);
}

void settle_interrupted_runs() {
  auto store = open_outbox();
  if (!store) {
    logging::warn(kCommandsTarget, "run-history: store open failed \u2014 interrupted runs stay",
                  {{"error", display(store.error().fmt())}});
    return;
  }
  auto settled = store->settle_interrupted();
  if (!settled) {
    logging::warn(kCommandsTarget, "run-history: settling interrupted runs failed",
                  {{"error", display(settled.error().fmt())}});
  } else if (*settled > 0) {
    logging::info(kCommandsTarget,
                  "run-history: runs the program never saw end are kept as last written",
                  {{"count", *settled}});
  }
}

void flush_signed_in_user_runs(const std::shared_ptr<state::AppState>& st) {
  const std::optional<std::string> user = signed_in_user(*st);
  if (!user) return;
  st->background->spawn("run-history flush", [st, user = *user] {
    logging::run_catching_panic([&] {
      auto store = open_outbox();
      if (!store) return;
      make_history_service(*st, std::move(store).value()).flush_pending(user);
    });
  });
}

std::optional<std::string> history_day(std::string_view value, bool is_end) {
  auto parsed = platform::parse_rfc3339(value);
  if (!parsed) return std::nullopt;
  const platform::TimeZone zone = platform::process_time_zone();
  platform::UtcTime t = *parsed;
  platform::LocalTime local = platform::to_local(t, zone);
  const auto day = date::floor<date::days>(local);
  if (is_end && local == day) {
    t -= std::chrono::milliseconds(1);
    local = platform::to_local(t, zone);
  }
  const date::year_month_day ymd(date::floor<date::days>(local));
  return date::format("%Y-%m-%d", ymd) + "T00:00:00Z";
}

std::optional<SyncRunRecord> build_run_record(const RunFacts& facts, const SyncSummary& summary) {
  // The lower bound: the asked one, else the oldest message any source covered; a run
  // that asked for none and knows of no message has none (it covered "all time", and a
  // made-up first day would be shown as if it were the run's).
  std::optional<std::string> lower = facts.raw_from;
  if (!lower) {
    for (const SourceResult* r :
         {&summary.imessage, &summary.whatsapp, &summary.gallery, &summary.mac_messages}) {
      if (r->oldest_message_at && (!lower || *r->oldest_message_at < *lower))
        lower = r->oldest_message_at;
    }
  }

  struct Entry {
    const char* source;
    const SourceResult* result;
    const std::optional<std::vector<std::string>>* chat_ids;  // null: no chat-list slot
  };
  const Entry entries[] = {
      {"imessage", &summary.imessage, &facts.imessage_chat_ids},
      {"whatsapp", &summary.whatsapp, &facts.whatsapp_chat_ids},
      {"gallery", &summary.gallery, nullptr},
      {"imessage", &summary.mac_messages, &facts.imessage_chat_ids},
  };
  std::vector<Json> sources;
  for (const Entry& e : entries) {
    if (!e.result->attempted) continue;
    Json j;
    try {
      j = to_json(*e.result);
    } catch (const std::exception& ex) {
      logging::warn(kCommandsTarget, "run-history: source serialize failed",
                    {{"error", display(ex.what())}, {"source", e.source}});
      continue;
    }
    j["source"] = e.source;
    if (e.chat_ids) j["chatIds"] = *e.chat_ids ? Json(**e.chat_ids) : Json(nullptr);
    sources.push_back(std::move(j));
  }
  if (sources.empty()) return std::nullopt;

  SyncRunRecord record;
  record.run_id = facts.run_id;
  record.started_at = utc_text(facts.started);
  record.finished_at = utc_text(facts.finished);
  record.mode = std::string(sync_mode_text(facts.mode));
  if (lower) record.date_from = history_day(*lower, false).value_or(*lower);
  record.date_to = history_day(facts.raw_to, true).value_or(facts.raw_to);
  record.sources = std::move(sources);
  return record;
}

SyncSummary sync_all_sources(const std::shared_ptr<platform::EventSink>& events,
                             const std::shared_ptr<state::AppState>& st,
                             const std::string& backup_path, const SyncSourceSelection& selection,
                             SyncMode mode, const SourceSteps& steps) {
  // 1-2. One run at a time.
  bool idle = false;
  if (!st->sync_in_flight->compare_exchange_strong(idle, true)) {
    logging::info(kCommandsTarget, "sync already in flight; ignoring duplicate sync_all_sources");
    return SyncSummary{};
  }
  InFlightGuard guard{*st->sync_in_flight};
  // The run's token is there to cancel from the moment the run is taken on: a cancel
  // (or a sign-out) that comes while it still waits below stops it before any source.
  platform::CancellationToken cancel;
  {
    std::lock_guard lock(st->sync_cancel->mu);
    st->sync_cancel->token = cancel;
  }
  // A run asked for right after launch must see the session the start-up restore brings
  // back from the keychain, not the empty slot before it: else it fails as signed out
  // and its record is lost.
  st->wait_for_bootstrap();
  // No run of this program stages now: whatever is in the staging folder was left by a
  // run that never reached its end, copies of the user's messages kept for no one,
  // unless another program's run stages there now. From here to the run's end the
  // staged files are this run's, whatever else sweeps.
  sweep_staging_leftovers_unless_syncing();
  const auto staging = hold_staging();

  // 3. The run's own values; the run belongs to whoever is signed in now.
  RunFacts facts;
  facts.run_id = platform::new_uuid_v4();
  facts.started = std::chrono::system_clock::now();
  facts.mode = mode;
  facts.raw_from = selection.from_date;
  facts.raw_to = selection.to_date.value_or(utc_text(facts.started));
  facts.imessage_chat_ids = selection.imessage_chat_ids;
  facts.whatsapp_chat_ids = selection.whatsapp_chat_ids;
  // The run belongs to the account whose profile the driver read as it started (a fresh
  // sign-in learns its id there); without one, to the account signed in now.
  std::optional<std::string> run_user = signed_in_user(*st);

  // 5. The run's record is kept from its start.
  RunRecorder recorder(facts);
  RunHooks hooks;
  hooks.on_start = [&](const std::string& user, const SyncSummary& as_now) {
    recorder.start(user, as_now);
  };
  hooks.on_progress = [&](const SyncSummary& as_now) { recorder.progress(as_now); };
  SyncSummary summary = sync_all(events, st, backup_path, selection, mode, cancel, steps, hooks);
  if (auto user = recorder.user()) run_user = user;
  // 6.
  {
    std::lock_guard lock(st->sync_cancel->mu);
    st->sync_cancel->token.reset();
  }
  // 7. What the chat lists showed before the run no longer matches the service.
  state::clear_chat_list_cache(*st->chat_list_cache);
  // 8.
  facts.finished = std::chrono::system_clock::now();
  const bool quitting = st->background_cancel.is_cancelled();
  record_and_push_run_history(st, run_user, facts,
                              quitting ? interrupted_by_quit(summary) : summary);
  return summary;
}

bool cancel_sync(state::AppState& st) {
  std::lock_guard lock(st.sync_cancel->mu);
  if (!st.sync_cancel->token || st.sync_cancel->token->is_cancelled()) return false;
  logging::info(kCommandsTarget,
                "cancel_sync: flipping cancel token for in-flight orchestrator run");
  st.sync_cancel->token->cancel();
  return true;
}

Json list_sync_runs(const std::shared_ptr<state::AppState>& st,
                    std::optional<std::uint32_t> limit_arg) {
  const std::uint32_t limit = std::min<std::uint32_t>(limit_arg.value_or(50), 100);
  st->wait_for_bootstrap();
  // Whatever is in the staging folder was left by a run that never reached its end,
  // copies of the user's messages kept for no one; but the history is listed while a
  // sync runs too (the window shows it), and that run's staged files are not leftovers.
  sweep_staging_leftovers_unless_syncing();
  const std::optional<std::string> user = signed_in_user(*st);
  if (!user) return Json::array();

  auto db_path = db::cache_db_path();
  auto store = db_path ? RunHistoryStore::open(*db_path) : Result<RunHistoryStore>(db_path.error());
  if (!store) {
    logging::warn(kCommandsTarget,
                  "list_sync_runs: store open failed \u2014 server-only view unavailable too",
                  {{"error", display(store.error().fmt())}});
    return Json::array();
  }
  std::map<std::string, SyncRunRecord> merged;
  auto local = store->query_records(kListRunsSql, {*user, static_cast<std::int64_t>(limit)});
  if (local) {
    for (auto& r : *local) merged.insert_or_assign(r.run_id, std::move(r));
  } else {
    logging::warn(kCommandsTarget, "list_sync_runs: local list failed",
                  {{"error", display(local.error().fmt())}});
  }
  auto remote = make_history_service(*st, *store).fetch(limit);
  if (remote) {
    for (auto& r : *remote) merged.insert_or_assign(r.run_id, std::move(r));
  } else {
    logging::warn(kCommandsTarget,
                  "list_sync_runs: server fetch failed \u2014 falling back to local rows",
                  {{"error", display(remote.error().fmt())}});
  }

  std::vector<std::pair<std::optional<platform::UtcTime>, SyncRunRecord*>> order;
  order.reserve(merged.size());
  for (auto& [id, r] : merged) order.emplace_back(finished_instant(r), &r);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (std::size_t i = 0; i < order.size() && i < limit; ++i)
    out.push_back(to_json(*order[i].second));
  return out;
}

}  // namespace qm::orchestrator
