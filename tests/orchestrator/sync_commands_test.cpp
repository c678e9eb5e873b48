#include "orchestrator/sync_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dispatcher/commands.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/driver_fixture.h"
#include "orchestrator/run_history_store.h"

namespace qm::orchestrator {
namespace {

using platform::Json;

// ---- history_day

TEST(HistoryDay, GivesTheLocalDayAndPutsAnEndAtMidnightOnTheDayBefore) {
  struct Case {
    const char* zone;
    const char* value;
    bool is_end;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {"UTC", "2024-03-10T12:00:00Z", false, "2024-03-10T00:00:00Z"},
      {"Europe/Berlin", "2024-03-09T23:00:00Z", false, "2024-03-10T00:00:00Z"},
      // Local midnight of 10 March at UTC+01:00, as an end: the day before.
      {"Europe/Berlin", "2024-03-10T00:00:00+01:00", true, "2024-03-09T00:00:00Z"},
      {"Europe/Berlin", "2024-03-10T00:00:01+01:00", true, "2024-03-10T00:00:00Z"},
      {"Europe/Berlin", "2024-03-10T00:00:00+01:00", false, "2024-03-10T00:00:00Z"},
      // A fraction past midnight is not midnight.
      {"UTC", "2024-03-10T00:00:00.5Z", true, "2024-03-10T00:00:00Z"},
      // West of UTC, 1 January 1980 00:00 UTC is still 31 December 1979.
      {"America/New_York", "1980-01-01T00:00:00+00:00", false, "1979-12-31T00:00:00Z"},
      {"Asia/Tokyo", "2024-06-30T20:00:00Z", false, "2024-07-01T00:00:00Z"},
      {"UTC", "2024-03-10", false, std::nullopt},
      {"UTC", "not a date", true, std::nullopt},
  };
  for (const Case& c : cases) {
    test::ScopedTz tz(c.zone);
    EXPECT_EQ(history_day(c.value, c.is_end), c.day) << c.zone << " " << c.value;
  }
}

// ---- The run record

RunFacts facts() {
  RunFacts f;
  f.run_id = "11111111-2222-4333-8444-555555555555";
  f.started = std::chrono::system_clock::time_point(date::sys_days(date::year{2024} / 5 / 1) +
                                                    std::chrono::hours(10) +
                                                    std::chrono::milliseconds(250));
  f.finished = f.started + std::chrono::minutes(3);
  f.raw_to = "2024-05-01T10:00:00Z";
  return f;
}

TEST(RunRecord, HoldsTheAttemptedSourcesInTheirOrder) {
  test::ScopedTz tz("UTC");
  SyncSummary s;
  s.imessage = test::counted(2);
  s.imessage.attempted = s.imessage.success = true;
  s.imessage.oldest_message_at = "2023-02-03T04:05:06Z";
  s.mac_messages.attempted = true;
  s.mac_messages.error = "cancelled";
  s.mac_messages.oldest_message_at = "2022-01-01T00:00:00Z";
  s.gallery.attempted = true;
  s.gallery.error = "boom";
  s.gallery.error_kind = SourceFailureKind::Server;
  RunFacts f = facts();
  f.imessage_chat_ids = std::vector<std::string>{"c1", "c2"};
  f.whatsapp_chat_ids = std::vector<std::string>{};

  auto r = build_run_record(f, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->run_id, f.run_id);
  EXPECT_EQ(r->started_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->finished_at, "2024-05-01T10:03:00Z");
  EXPECT_EQ(r->mode, "forward");
  EXPECT_EQ(r->date_from, "2022-01-01T00:00:00Z");  // the oldest message of any source
  EXPECT_EQ(r->date_to, "2024-05-01T00:00:00Z");
  ASSERT_EQ(r->sources.size(), 3u);
  EXPECT_EQ(r->sources[0]["source"], "imessage");
  EXPECT_EQ(r->sources[0]["chatIds"], Json({"c1", "c2"}));
  EXPECT_EQ(r->sources[0]["messagesSynced"], 2);
  EXPECT_EQ(r->sources[1]["source"], "gallery");
  EXPECT_FALSE(r->sources[1].contains("chatIds"));
  EXPECT_EQ(r->sources[1]["errorKind"], "server");
  EXPECT_EQ(r->sources[2]["source"], "imessage");  // the Mac's store
  EXPECT_EQ(r->sources[2]["error"], "cancelled");
  // The keys of a source: the result's own, then "source" and "chatIds".
  auto it = r->sources[0].end();
  EXPECT_EQ((--it).key(), "chatIds");
  EXPECT_EQ((--it).key(), "source");
  EXPECT_EQ((--it).key(), "errorKind");
}

TEST(RunRecord, BoundsAndChatLists) {
  test::ScopedTz tz("America/New_York");
  SyncSummary s;
  s.whatsapp.attempted = true;
  RunFacts f = facts();
  auto r = build_run_record(f, s);
  ASSERT_TRUE(r);
  // No bound asked for and no message known: no first day is made up for the run.
  EXPECT_EQ(r->date_from, std::nullopt);
  EXPECT_EQ(r->date_to, "2024-05-01T00:00:00Z");
  EXPECT_TRUE(r->sources[0]["chatIds"].is_null());  // no list: all chats
  f.raw_from = "2024-02-01";                        // not RFC 3339: kept as sent
  f.raw_to = "whenever";
  f.whatsapp_chat_ids = std::vector<std::string>{};
  r = build_run_record(f, s);
  EXPECT_EQ(r->date_from, "2024-02-01");
  EXPECT_EQ(r->date_to, "whenever");
  EXPECT_EQ(r->sources[0]["chatIds"], Json::array());  // an empty list: no chat
  // Nothing attempted: no record.
  EXPECT_FALSE(build_run_record(f, SyncSummary{}));
}

// ---- Selection and mode decoding at the command table

TEST(SyncArguments, TheDispatcherRefusesWhatDoesNotDecode) {
  const auto table = dispatcher::command_table();
  const auto* cmd = &*std::find_if(table.begin(), table.end(),
                                   [](const auto& c) { return c.name == "sync_all_sources"; });
  auto check = [&](const std::string& args) {
    return dispatcher::check_arguments(cmd->name, cmd->args, Json::parse(args));
  };
  EXPECT_FALSE(check(
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":"forward"})"));
  EXPECT_FALSE(check(
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false,"galleryAssetIds":null,"imessageChatIds":[],"extra":1},"mode":"backfill"})"));
  const char* bad[] = {
      R"({"backupPath":"/b","selection":{"imessage":true},"mode":"forward"})",
      R"({"backupPath":"/b","selection":{"imessage":"yes","whatsapp":false},"mode":"forward"})",
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false,"imessageChatIds":[1]},"mode":"forward"})",
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false,"fromDate":5},"mode":"forward"})",
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":"Forward"})",
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":1})",
      R"({"backupPath":"/b","selection":[],"mode":"forward"})",
      R"({"selection":{"imessage":true,"whatsapp":false},"mode":"forward"})",
  };
  for (const char* args : bad) EXPECT_TRUE(check(args)) << args;
  auto unknown = check(
      R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":"sideways"})");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->dump().find("forward"), std::string::npos);
  EXPECT_NE(unknown->dump().find("backfill"), std::string::npos);
}

// ---- The command

class SyncCommandTest : public test::DriverFixture {
 protected:
  SyncSummary run(const SyncSourceSelection& sel) {
    return sync_all_sources(events, state, "/backup", sel, SyncMode::Forward, steps);
  }
  static SyncSourceSelection imessage_only() {
    SyncSourceSelection s;
    s.imessage = true;
    return s;
  }
  std::optional<std::string> status(const std::string& run_id) {
    auto store = RunHistoryStore::open(cache_db());
    auto db = store->conn();
    auto st = db->prepare("SELECT push_status FROM sync_runs WHERE run_id = ?1");
    st->bind(1, run_id);
    if (!*st->step()) return std::nullopt;
    return *st->row().text(0);
  }
  std::size_t outbox_rows() {
    auto store = RunHistoryStore::open(cache_db());
    return static_cast<std::size_t>(
        store->conn()->query_i64("SELECT COUNT(*) FROM sync_runs")->value_or(0));
  }
  Json service_runs(const std::string& user) {
    Json s = service().admin("GET", "state");
    return s["users"].contains(user) ? s["users"][user]["runs"] : Json::array();
  }
  // Waits until the background work of the state (the push) is over.
  void settle() {
    state->background->join_all();
    state->background = std::make_shared<platform::TaskSpawner>();
  }

  SourceSteps steps = [] {
    SourceSteps s;
    s.imessage = [](const StepContext&) -> Result<SourceResult> { return test::counted(7); };
    return s;
  }();
};

TEST_F(SyncCommandTest, ARunIsRecordedPushedAndTheCacheCleared) {
  const std::string user = sign_in();
  {
    std::lock_guard lock(state->chat_list_cache->mu);
    state->chat_list_cache->entries["k"] = Json::object();
  }
  SyncSummary s = run(imessage_only());
  EXPECT_TRUE(s.imessage.success);
  EXPECT_FALSE(state->sync_in_flight->load());
  {
    std::lock_guard lock(state->chat_list_cache->mu);
    EXPECT_TRUE(state->chat_list_cache->entries.empty());
  }
  settle();
  Json runs = service_runs(user);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sources"][0]["messagesSynced"], 7);
  EXPECT_EQ(runs[0]["sources"][0]["chatIds"], nullptr);
  EXPECT_EQ(outbox_rows(), 0u);  // accepted rows leave the outbox
}

TEST_F(SyncCommandTest, WithTheServiceDownTheRecordWaitsForTheNextRun) {
  const std::string user = sign_in();
  // Down for the push and for the flush that follows it.
  service().script("sync-runs", Json::array({{{"status", 503}, {"body", "down"}, {"times", 2}}}),
                   "POST");
  run(imessage_only());
  settle();
  EXPECT_EQ(outbox_rows(), 1u);
  EXPECT_TRUE(service_runs(user).empty());
  service().script("sync-runs", Json::array({{{"status", 503}, {"body", "down"}, {"times", -1}}}),
                   "GET");
  const Json listed = list_sync_runs(state, 50);  // from the outbox
  ASSERT_EQ(listed.size(), 1u);
  const std::string older = listed[0]["runId"].get<std::string>();
  service().admin("DELETE", "script");
  service().admin("DELETE", "requests");
  run(imessage_only());
  settle();
  // The new record first, then the older one left waiting.
  auto posts = service().requests("sync-runs");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0]["json"]["runId"], older);
  EXPECT_EQ(posts[1]["json"]["runId"], older);
  Json runs = service_runs(user);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(outbox_rows(), 0u);
}

// A run belongs to the account it took at its start: signed out (or another account
// signed in) by its end, its record is kept for that account, never given to another,
// and sent once that account is signed in again.
TEST_F(SyncCommandTest, RecordedUnderTheRunsOwnAccountWhoeverIsSignedInAtTheEnd) {
  const std::string ann = sign_in();
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    c.tally->add_messages(40);
    sign_out();
    return AppError::auth(error::code::kAuthSessionExpired, "Auth: session expired");
  };
  run(imessage_only());
  settle();
  ASSERT_EQ(outbox_rows(), 1u);
  EXPECT_TRUE(service_runs(ann).empty());

  std::string bob;
  sign_in();
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    c.tally->add_messages(3);
    bob = sign_in("bob@example.com");
    return test::counted(3);
  };
  run(imessage_only());
  settle();
  EXPECT_EQ(outbox_rows(), 2u);
  EXPECT_TRUE(list_sync_runs(state, 50).empty()) << "nothing of Ann's is Bob's";
  EXPECT_TRUE(service_runs(bob).empty());
  EXPECT_TRUE(service_runs(ann).empty());

  // Ann again: both runs are hers, the first with what the service acknowledged.
  sign_in();
  const Json listed = list_sync_runs(state, 50);
  ASSERT_EQ(listed.size(), 2u);
  flush_signed_in_user_runs(state);
  settle();
  Json runs = service_runs(ann);
  ASSERT_EQ(runs.size(), 2u);
  std::multiset<int> messages;
  for (const auto& r : runs) messages.insert(r["sources"][0]["messagesNew"].get<int>());
  EXPECT_EQ(messages, (std::multiset<int>{3, 40}));
  EXPECT_EQ(outbox_rows(), 0u);
}

// What a source counts when it ends early is what the service acknowledged of it, in
// the answer and in the record; while it runs, its record in the outbox says so too.
TEST_F(SyncCommandTest, ASourceThatEndsEarlyCountsWhatTheServiceAcknowledged) {
  const std::string user = sign_in();
  Json while_running;
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    c.tally->add_messages(400);
    c.tally->add_media(25);
    auto store = RunHistoryStore::open(cache_db());
    auto db = store->conn();
    auto st = db->prepare("SELECT record_json, push_status FROM sync_runs");
    EXPECT_TRUE(*st->step());
    while_running = Json::parse(*st->row().text(0));
    EXPECT_EQ(*st->row().text(1), "running");
    EXPECT_TRUE(list_sync_runs(state, 50).empty()) << "a run still going is not listed as ended";
    return AppError::network(error::code::kNetHttp5xx, "Message upload HTTP 503: busy", 503);
  };
  steps.gallery = [&](const StepContext& c) -> Result<SourceResult> {
    c.tally->add_media(10);
    return AppError::cancelled("gallery: between batches");
  };
  steps.whatsapp = [&](const StepContext&) -> Result<SourceResult> { return test::counted(5); };
  SyncSourceSelection sel = imessage_only();
  sel.gallery = sel.whatsapp = true;
  const SyncSummary s = run(sel);
  EXPECT_EQ(s.imessage.messages_new, 400u);
  EXPECT_EQ(s.imessage.messages_uploaded, 400u);
  EXPECT_EQ(s.imessage.media_uploaded, 25u);
  EXPECT_EQ(s.imessage.error_kind, SourceFailureKind::Server);
  EXPECT_EQ(s.gallery.media_uploaded, 10u);
  EXPECT_EQ(s.gallery.error, "cancelled");
  EXPECT_EQ(s.whatsapp.messages_new, 5u) << "a source that ends well keeps its own counts";

  // The record as it stood while iMessage ran: what had reached the service, and every
  // source not yet ended shown as interrupted.
  ASSERT_EQ(while_running["sources"].size(), 3u);
  EXPECT_EQ(while_running["sources"][0]["messagesNew"], 400);
  EXPECT_EQ(while_running["sources"][0]["mediaUploaded"], 25);
  for (const auto& src : while_running["sources"]) EXPECT_EQ(src["error"], "interrupted");

  settle();
  Json runs = service_runs(user);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sources"][0]["messagesUploaded"], 400);
  EXPECT_EQ(runs[0]["sources"][2]["source"], "gallery");
  EXPECT_EQ(runs[0]["sources"][2]["mediaUploaded"], 10);
}

// A run the program stops because it is quitting was cancelled by no one: its record
// says it was interrupted, and keeps what reached the service.
TEST_F(SyncCommandTest, ARunStoppedByQuittingIsRecordedAsInterrupted) {
  sign_in();
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    c.tally->add_messages(12);
    state->stop_background_work();
    return AppError::cancelled("upload_messages: between chunks");
  };
  run(imessage_only());
  auto store = RunHistoryStore::open(cache_db());
  auto pending = store->query_records(kPendingRunsSql, {*session_user()});
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u) << "the push stopped with the program: the record waits";
  EXPECT_EQ((*pending)[0].sources[0]["error"], "interrupted");
  EXPECT_EQ((*pending)[0].sources[0]["messagesNew"], 12);
}

TEST_F(SyncCommandTest, OneRunAtATimeAndCancelStopsIt) {
  sign_in();
  EXPECT_FALSE(cancel_sync(*state));  // nothing in flight
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    entered.set_value();
    released.wait();
    if (c.cancel.is_cancelled()) return AppError::cancelled("iMessage: before upload");
    return test::counted(1);
  };
  steps.gallery = [](const StepContext&) -> Result<SourceResult> { return test::counted(2); };
  SyncSourceSelection sel = imessage_only();
  sel.gallery = true;
  auto first = std::async(std::launch::async, [&] { return run(sel); });
  entered.get_future().wait();

  // A second request is answered at once with four default results.
  EXPECT_EQ(run(sel), SyncSummary{});
  EXPECT_TRUE(cancel_sync(*state));
  EXPECT_FALSE(cancel_sync(*state));
  release.set_value();
  SyncSummary s = first.get();
  EXPECT_EQ(s.imessage.error, "cancelled");
  EXPECT_EQ(s.gallery.error, "cancelled");
  EXPECT_TRUE(s.gallery.attempted);
  EXPECT_FALSE(cancel_sync(*state));  // the slot is empty again
  settle();
  const std::string user = *session_user();
  Json runs = service_runs(user);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sources"].size(), 2u);
  EXPECT_EQ(runs[0]["sources"][1]["error"], "cancelled");
}

// The command holds its run's token from the moment it takes the run on: a cancel
// sent while it still waits (here for the staging folders) stops the run before any
// source starts.
TEST_F(SyncCommandTest, ACancelBeforeTheSourcesStartStopsTheRun) {
  sign_in();
  bool ran = false;
  steps.imessage = [&](const StepContext&) -> Result<SourceResult> {
    ran = true;
    return test::counted(1);
  };
  std::future<SyncSummary> pending;
  {
    const auto staging = hold_staging();
    pending = std::async(std::launch::async, [&] { return run(imessage_only()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool cancelled = false;
    while (!(cancelled = cancel_sync(*state)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(cancelled) << "cancel_sync answered false while the run waited";
  }
  const SyncSummary s = pending.get();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(s.imessage.attempted);
  EXPECT_EQ(s.imessage.error, "cancelled");
}

TEST_F(SyncCommandTest, NothingSelectedIsNotRecorded) {
  sign_in();
  EXPECT_EQ(run(SyncSourceSelection{}), SyncSummary{});
  settle();
  EXPECT_EQ(outbox_rows(), 0u);
}

}  // namespace
}  // namespace qm::orchestrator
