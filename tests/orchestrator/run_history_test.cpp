#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/driver_fixture.h"
#include "orchestrator/run_history_service.h"
#include "orchestrator/run_history_store.h"
#include "orchestrator/sync_commands.h"
#include "upload/token_source.h"

namespace qm::orchestrator {
namespace {

using platform::Json;

SyncRunRecord record(const std::string& id, const std::string& finished,
                     std::optional<std::string> from = "2024-01-01T00:00:00Z") {
  SyncRunRecord r;
  r.run_id = id;
  r.started_at = "2024-05-01T10:00:00Z";
  r.finished_at = finished;
  r.mode = "forward";
  r.date_from = std::move(from);
  r.date_to = "2024-05-01T00:00:00Z";
  Json src = to_json(test::counted(3));
  src["attempted"] = true;
  src["success"] = true;
  src["source"] = "imessage";
  src["chatIds"] = nullptr;
  r.sources.push_back(src);
  return r;
}

std::vector<std::string> ids(const std::vector<SyncRunRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.run_id);
  return out;
}

// ---- The record's JSON form

TEST(SyncRunRecord, ReadsWithDefaultsAndWritesEveryMember) {
  auto r = sync_run_record_from_text(
      R"({"runId":"r1","startedAt":"s","finishedAt":"f","mode":"forward","dateFrom":null,"extra":1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->date_from);
  EXPECT_TRUE(r->sources.empty());
  EXPECT_EQ(
      to_json(*r).dump(),
      R"({"runId":"r1","startedAt":"s","finishedAt":"f","mode":"forward","dateFrom":null,"dateTo":null,"sources":[]})");
  for (const char* bad :
       {R"({"startedAt":"s","finishedAt":"f","mode":"forward"})",
        R"({"runId":"r","finishedAt":"f","mode":"forward"})",
        R"({"runId":"r","startedAt":"s","mode":"forward"})",
        R"({"runId":"r","startedAt":"s","finishedAt":"f"})",
        R"({"runId":1,"startedAt":"s","finishedAt":"f","mode":"forward"})",
        R"({"runId":"r","runId":"r","startedAt":"s","finishedAt":"f","mode":"m"})", "not json"}) {
    EXPECT_FALSE(sync_run_record_from_text(bad)) << bad;
  }
}

// ---- The outbox

class RunHistoryStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = (dir / "quillmark.db").string();
};

TEST_F(RunHistoryStoreTest, KeepsRowsPerUserAndByStatus) {
  auto store = RunHistoryStore::open(path);
  ASSERT_TRUE(store) << store.error().fmt();
  ASSERT_TRUE(store->insert("u1", record("old", "2024-05-01T10:00:00Z")));
  ASSERT_TRUE(store->insert("u1", record("new", "2024-05-02T10:00:00Z", std::nullopt)));
  ASSERT_TRUE(store->insert("u2", record("other", "2024-05-03T10:00:00Z")));
  // A repeated run id keeps the first row.
  SyncRunRecord changed = record("old", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(store->insert("u1", changed));

  auto pending = store->query_records(kPendingRunsSql, {std::string("u1")});
  ASSERT_TRUE(pending);
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ((*pending)[0].finished_at, "2024-05-01T10:00:00Z");
  EXPECT_FALSE((*pending)[1].date_from);

  ASSERT_TRUE(store->mark_rejected("old"));
  ASSERT_TRUE(store->mark_rejected("missing"));
  ASSERT_TRUE(store->remove("missing"));
  pending = store->query_records(kPendingRunsSql, {std::string("u1")});
  EXPECT_EQ(ids(*pending), std::vector<std::string>{"new"});
  auto listed = store->query_records(kListRunsSql, {std::string("u1"), std::int64_t{10}});
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"new", "old"}));
  listed = store->query_records(kListRunsSql, {std::string("u1"), std::int64_t{1}});
  EXPECT_EQ(ids(*listed), std::vector<std::string>{"new"});

  ASSERT_TRUE(store->remove("new"));
  EXPECT_TRUE(store->query_records(kPendingRunsSql, {std::string("u1")})->empty());
  // A parameter count that does not fit the statement fails the query.
  EXPECT_FALSE(store->query_records(kListRunsSql, {std::string("u1")}));

  // The columns mirror the record; a missing bound is NULL.
  auto db = store->conn();
  ASSERT_TRUE(db);
  auto st =
      db->prepare("SELECT date_from IS NULL, push_status FROM sync_runs WHERE run_id = 'old'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->row().i64(0), 0);
  EXPECT_EQ(*st->row().text(1), "rejected");
}

// A run's row from its start: kept as the run goes, never sent or listed while it runs,
// finished at its end; a row the program never finished (killed) is kept, as it was
// last written, at the next start.
TEST_F(RunHistoryStoreTest, ARunsRowLivesFromItsStartToItsEndOrTheNextStart) {
  auto store = RunHistoryStore::open(path);
  ASSERT_TRUE(store) << store.error().fmt();
  auto pending = [&] { return ids(*store->query_records(kPendingRunsSql, {std::string("u1")})); };
  auto listed = [&] {
    return ids(*store->query_records(kListRunsSql, {std::string("u1"), std::int64_t{10}}));
  };
  auto messages = [&](const std::string& id) {
    auto db = store->conn();
    auto st = db->prepare("SELECT record_json FROM sync_runs WHERE run_id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return Json::parse(*st->row().text(0))["sources"][0]["messagesSynced"].get<int>();
  };
  SyncRunRecord run = record("run", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(store->begin("u1", run));
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(listed().empty());
  run.sources[0]["messagesSynced"] = 40;
  run.finished_at = "2024-05-01T10:01:00Z";
  ASSERT_TRUE(store->update_running(run));
  EXPECT_EQ(messages("run"), 40);
  run.sources[0]["messagesSynced"] = 80;
  ASSERT_TRUE(store->finish("u1", run));
  EXPECT_EQ(pending(), std::vector<std::string>{"run"});
  EXPECT_EQ(messages("run"), 80);
  // A finished row is not rewritten as running again.
  run.sources[0]["messagesSynced"] = 1;
  ASSERT_TRUE(store->update_running(run));
  EXPECT_EQ(messages("run"), 80);
  // A run whose first row could not be written is recorded at its end all the same.
  ASSERT_TRUE(store->finish("u1", record("late", "2024-05-02T10:00:00Z")));
  EXPECT_EQ(pending(), (std::vector<std::string>{"run", "late"}));

  // Killed: the row stays 'running' until a program starts again and finds that no
  // program holds the run's claim any more (the system let go of the lock; the claim's
  // file is left behind).
  const std::filesystem::path claims = dir / "running_syncs";
  SyncRunRecord killed = record("killed", "2024-05-03T10:00:00Z");
  {
    auto claim = store->begin("u1", killed);
    ASSERT_TRUE(claim) << claim.error().fmt();
    EXPECT_TRUE(std::filesystem::exists(claims / "killed"));
    killed.sources[0]["messagesSynced"] = 25;
    ASSERT_TRUE(store->update_running(killed));
  }
  test::write_file(claims / "killed", "");
  ASSERT_TRUE(store->begin("u2", record("other", "2024-05-03T11:00:00Z")));
  // A row of an id no claim can name has no program going on either.
  ASSERT_TRUE(store->conn()->exec(
      "INSERT INTO sync_runs (run_id, user_id, started_at, finished_at, mode, record_json, "
      "push_status) VALUES ('../odd id', 'u3', 's', '2024-05-03T12:00:00Z', 'forward', "
      "'{\"runId\":\"../odd id\",\"startedAt\":\"s\",\"finishedAt\":\"f\",\"mode\":"
      "\"forward\"}', 'running')"));
  // A run another program is making on the same home: its claim is held.
  SyncRunRecord going = record("going", "2024-05-04T10:00:00Z");
  std::optional<RunClaim> held;
  {
    auto claim = store->begin("u1", going);
    ASSERT_TRUE(claim) << claim.error().fmt();
    held.emplace(std::move(claim).value());
  }
  EXPECT_EQ(pending(), (std::vector<std::string>{"run", "late"}));
  auto settled = RunHistoryStore::open(path)->settle_interrupted();
  ASSERT_TRUE(settled) << settled.error().fmt();
  EXPECT_EQ(*settled, 3);
  EXPECT_EQ(pending(), (std::vector<std::string>{"run", "late", "killed"}));
  EXPECT_EQ(messages("killed"), 25);
  EXPECT_EQ(ids(*store->query_records(kPendingRunsSql, {std::string("u2")})),
            std::vector<std::string>{"other"});
  EXPECT_EQ(ids(*store->query_records(kPendingRunsSql, {std::string("u3")})),
            std::vector<std::string>{"../odd id"});
  EXPECT_FALSE(std::filesystem::exists(claims / "killed"));
  EXPECT_EQ(*store->settle_interrupted(), 0);
  // The going run is its program's to finish.
  going.sources[0]["messagesSynced"] = 9;
  ASSERT_TRUE(store->update_running(going));
  EXPECT_EQ(messages("going"), 9);
  ASSERT_TRUE(store->finish("u1", going));
  held.reset();
  EXPECT_FALSE(std::filesystem::exists(claims / "going"));
  EXPECT_EQ(pending(), (std::vector<std::string>{"run", "late", "killed", "going"}));
  // The claims' folder is the user's alone.
  EXPECT_EQ(std::filesystem::status(claims).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(RunHistoryStoreTest, RemoveAllDeletesTheListedRowsTogetherOrNone) {
  auto store = RunHistoryStore::open(path);
  ASSERT_TRUE(store) << store.error().fmt();
  const char* finished[] = {"2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z",
                            "2024-05-04T10:00:00Z"};
  int i = 0;
  for (const char* id : {"a", "b", "c", "refused"})
    ASSERT_TRUE(store->insert("u1", record(id, finished[i++])));
  ASSERT_TRUE(store->remove_all({}));
  ASSERT_TRUE(store->remove_all({"a", "c", "missing"}));
  EXPECT_EQ(ids(*store->query_records(kPendingRunsSql, {std::string("u1")})),
            (std::vector<std::string>{"b", "refused"}));
  // One refused deletion keeps every row of the call.
  ASSERT_TRUE(store->conn()->exec(
      "CREATE TRIGGER keep BEFORE DELETE ON sync_runs WHEN OLD.run_id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto r = store->remove_all({"b", "refused"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("kept"), std::string::npos) << r.error().message();
  EXPECT_EQ(ids(*store->query_records(kPendingRunsSql, {std::string("u1")})),
            (std::vector<std::string>{"b", "refused"}));
}

TEST_F(RunHistoryStoreTest, SkipsBadRowsAndClearsPushedOnesWhenOpened) {
  auto store = RunHistoryStore::open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert("u1", record("good", "2024-05-01T10:00:00Z")));
  {
    auto db = store->conn();
    ASSERT_TRUE(
        db->exec("INSERT INTO sync_runs (run_id, user_id, started_at, finished_at, mode, "
                 "record_json) VALUES "
                 "('broken', 'u1', 's', '2024-05-02T00:00:00Z', 'forward', '{not json'),"
                 "('nomode', 'u1', 's', '2024-05-03T00:00:00Z', 'forward', "
                 "'{\"runId\":\"nomode\",\"startedAt\":\"s\",\"finishedAt\":\"f\"}'),"
                 "('blob', 'u1', 's', '2024-05-04T00:00:00Z', 'forward', x'00ff'),"
                 "('done', 'u1', 's', '2024-05-05T00:00:00Z', 'forward', '{}')"));
    ASSERT_TRUE(db->exec("UPDATE sync_runs SET push_status = 'pushed' WHERE run_id = 'done'"));
  }
  auto listed = store->query_records(kListRunsSql, {std::string("u1"), std::int64_t{10}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{"good"});
  // Opening again is harmless and drops only the accepted row.
  auto again = RunHistoryStore::open(path);
  ASSERT_TRUE(again);
  auto count = again->conn()->query_i64("SELECT COUNT(*) FROM sync_runs");
  EXPECT_EQ(count->value_or(-1), 4);
}

TEST_F(RunHistoryStoreTest, OpenFailsOnAnUnusablePath) {
  auto store = RunHistoryStore::open((dir / "missing-folder" / "x.db").string());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("Run-history store open: "));
}

// ---- Pushing to the service

class RunHistoryPushTest : public test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    if (HasFatalFailure()) return;
    user = sign_in();
    auto s = RunHistoryStore::open(cache_db());
    ASSERT_TRUE(s);
    store.emplace(*s);
  }
  RunHistoryService service_client() { return make_history_service(*state, *store); }
  std::optional<std::string> status(const std::string& run_id) {
    auto db = store->conn();
    auto st = db->prepare("SELECT push_status FROM sync_runs WHERE run_id = ?1");
    st->bind(1, run_id);
    if (!*st->step()) return std::nullopt;
    return *st->row().text(0);
  }
  std::vector<std::string> posted_ids() {
    std::vector<std::string> out;
    for (const auto& r : service().requests("sync-runs")) {
      if (r["method"] == "POST" && r.contains("json") && r["json"].is_object())
        out.push_back(r["json"]["runId"].get<std::string>());
    }
    return out;
  }
  std::string user;
  std::optional<RunHistoryStore> store;
};

TEST_F(RunHistoryPushTest, ActsOnEveryAnswer) {
  struct Case {
    const char* name;
    Json script;                      // answers of POST sync-runs, in order
    bool ok;                          // push succeeded
    std::optional<std::string> row;   // the row afterwards
    std::optional<const char*> code;  // the failure's code
    std::size_t posts;
  };
  const std::string long_body(300, 'x');
  const Case cases[] = {
      {"2xx", Json::array(), true, std::nullopt, std::nullopt, 1},
      {"400", Json::array({{{"status", 400}, {"body", {{"detail", "bad"}}}}}), true, "rejected",
       std::nullopt, 1},
      {"422", Json::array({{{"status", 422}, {"body", long_body}}}), true, "rejected", std::nullopt,
       1},
      {"401 then 2xx", Json::array({{{"action", "unauthorized"}}}), true, std::nullopt,
       std::nullopt, 2},
      {"409", Json::array({{{"status", 409}, {"body", "dup"}}}), false, "pending", "net.http_4xx",
       1},
      {"413", Json::array({{{"status", 413}, {"body", "big"}}}), false, "pending", "net.http_4xx",
       1},
      {"500", Json::array({{{"status", 500}, {"body", long_body}}}), false, "pending",
       "net.http_5xx", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().admin("DELETE", "requests");
    if (!c.script.empty()) service().script("sync-runs", c.script, "POST");
    const std::string id = "run-" + std::to_string(n++);
    SyncRunRecord r = record(id, "2024-05-01T10:00:00Z");
    ASSERT_TRUE(store->insert(user, r));
    auto pushed = service_client().push(r, user);
    EXPECT_EQ(pushed.has_value(), c.ok) << (pushed ? "" : pushed.error().fmt());
    EXPECT_EQ(status(id), c.row);
    EXPECT_EQ(posted_ids().size(), c.posts);
    if (c.code) {
      ASSERT_FALSE(pushed);
      EXPECT_STREQ(pushed.error().code(), *c.code) << pushed.error().fmt();
      EXPECT_EQ(pushed.error().endpoint(), std::string("sync-runs"));
      // The body is quoted to its first 256 characters.
      if (std::string(c.name) == "500") {
        EXPECT_EQ(pushed.error().message(), "sync-runs POST HTTP 500: " + long_body.substr(0, 256));
      }
    }
    service().admin("DELETE", "script");
  }
}

TEST_F(RunHistoryPushTest, ASecond401IsReportedAndThePushFails) {
  SyncRunRecord r = record("r", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(store->insert(user, r));
  service().script("sync-runs",
                   Json::array({{{"action", "unauthorized"}}, {{"action", "unauthorized"}}}),
                   "POST");
  auto pushed = service_client().push(r, user);
  ASSERT_FALSE(pushed);
  EXPECT_STREQ(pushed.error().code(), "net.http_401");
  EXPECT_EQ(pushed.error().status(), 401);
  EXPECT_EQ(posted_ids().size(), 2u);
  EXPECT_EQ(status("r"), "pending");
}

TEST_F(RunHistoryPushTest, ARefusedRefreshSendsNothingMore) {
  SyncRunRecord r = record("r", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(store->insert(user, r));
  service().script("sync-runs", Json::array({{{"action", "unauthorized"}}}), "POST");
  service().script("v2/users/refresh",
                   Json::array({{{"status", 401}, {"body", {{"detail", "no"}}}}}));
  auto pushed = service_client().push(r, user);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), error::Kind::Auth);
  EXPECT_TRUE(pushed.error().message().starts_with("refresh_locked: ")) << pushed.error().message();
  EXPECT_EQ(posted_ids().size(), 1u);
  EXPECT_EQ(status("r"), "pending");
}

TEST_F(RunHistoryPushTest, FlushSendsOlderFirstAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(store->insert(user, record("b", "2024-05-02T10:00:00Z")));
  ASSERT_TRUE(store->insert(user, record("a", "2024-05-01T10:00:00Z")));
  ASSERT_TRUE(store->insert(user, record("c", "2024-05-03T10:00:00Z")));
  ASSERT_TRUE(store->insert("someone-else", record("z", "2024-04-01T10:00:00Z")));
  service().script("sync-runs",
                   Json::array({{{"status", 422}, {"body", "no"}},
                                {{"action", "pass"}},
                                {{"status", 503}, {"body", "down"}}}),
                   "POST");
  service_client().flush_pending(user);
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status("a"), "rejected");
  EXPECT_EQ(status("b"), std::nullopt);
  EXPECT_EQ(status("c"), "pending");
  EXPECT_EQ(status("z"), "pending");
  // The next flush tries only what is still pending.
  service().admin("DELETE", "requests");
  service_client().flush_pending(user);
  EXPECT_EQ(posted_ids(), std::vector<std::string>{"c"});
  EXPECT_EQ(status("c"), std::nullopt);
}

TEST_F(RunHistoryPushTest, AnotherAccountSignedInNeverReceivesTheRecord) {
  ASSERT_TRUE(store->insert(user, record("mine", "2024-05-01T10:00:00Z")));
  const std::string other = sign_in("bob@example.com");
  ASSERT_NE(other, user);
  auto pushed = service_client().push(record("mine", "2024-05-01T10:00:00Z"), user);
  EXPECT_FALSE(pushed);
  service_client().flush_pending(user);
  EXPECT_TRUE(posted_ids().empty());
  EXPECT_EQ(status("mine"), "pending");
}

// ---- Listing

TEST_F(RunHistoryPushTest, ListingMergesSortsAndLimits) {
  // On the service: s1 and a newer copy of "both".
  for (const auto& r :
       {record("s1", "2024-05-01T10:00:00Z"), record("both", "2024-05-04T00:00:00Z")}) {
    ASSERT_TRUE(service_client().push(r, user));
  }
  // Locally: "both" (older content), l1 and one with an unreadable finish time.
  SyncRunRecord local_both = record("both", "2024-05-04T00:00:00Z");
  local_both.mode = "backfill";
  ASSERT_TRUE(store->insert(user, local_both));
  ASSERT_TRUE(store->insert(user, record("l1", "2024-05-02T00:00:00Z")));
  ASSERT_TRUE(store->insert(user, record("odd", "sometime")));

  auto list = [&](std::optional<std::uint32_t> limit) {
    std::vector<std::string> out;
    for (const Json& r : list_sync_runs(state, limit)) out.push_back(r["runId"].get<std::string>());
    return out;
  };
  EXPECT_EQ(list(std::nullopt), (std::vector<std::string>{"both", "l1", "s1", "odd"}));
  const Json all = list_sync_runs(state, 500);
  EXPECT_EQ(all[0]["mode"], "forward");  // the service's copy wins
  EXPECT_TRUE(list(0).empty());
  // The outbox gives its two latest by text ("odd", "both"); merged and sorted as instants.
  EXPECT_EQ(list(2), (std::vector<std::string>{"both", "s1"}));
  // The limit asked of the service: at most 100.
  bool saw_100 = false, saw_0 = false;
  for (const auto& r : service().requests("sync-runs")) {
    if (r["method"] != "GET") continue;
    const std::string limit = r["query"]["limit"][0].get<std::string>();
    saw_100 = saw_100 || limit == "100";
    saw_0 = saw_0 || limit == "0";
  }
  EXPECT_TRUE(saw_100);
  EXPECT_TRUE(saw_0);

  // Service down: the outbox alone.
  service().script("sync-runs", Json::array({{{"status", 500}, {"body", "x"}, {"times", -1}}}),
                   "GET");
  EXPECT_EQ(list(50), (std::vector<std::string>{"both", "l1", "odd"}));
  // Signed out: nothing, and nothing asked.
  sign_out();
  EXPECT_TRUE(list(50).empty());
}

}  // namespace
}  // namespace qm::orchestrator
