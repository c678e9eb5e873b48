#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "support/test_env.h"
#include "upload/im_checkpoint_store.h"

namespace qm::upload {
namespace {

struct Db {
  test::TempDir dir;
  std::string path = (dir / "nested" / "quillmark.db").string();
  db::Database conn() {
    auto d = db::open_cache_db(path, "test");
    EXPECT_TRUE(d.has_value());
    return std::move(d).value();
  }
  void exec(const std::string& sql) {
    auto c = conn();
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  std::int64_t count(const std::string& sql) {
    auto c = conn();
    return c.query_i64(sql).value().value_or(-1);
  }
};

LedgerEntry entry(std::string guid, std::int64_t total, std::int64_t resolved,
                  std::string source = "imessage") {
  return LedgerEntry{std::move(guid), std::move(source), 7, total, resolved};
}

TEST(LedgerStore, UpsertKeepsLargerCountsAndFirstSource) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  ASSERT_TRUE(ledger.record({entry("g1", 3, 1, "first")}).has_value());
  ASSERT_TRUE(ledger.record({entry("g1", 2, 2, "second")}).has_value());
  auto m = ledger.lookup({"g1", "g1", "absent"}).value();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["g1"], (LedgerEntry{"g1", "first", 7, 3, 2}));
  EXPECT_TRUE(ledger.record({}).has_value());
  // The same guid twice in one call, other guids around it: the first still names it.
  std::vector<LedgerEntry> batch = {entry("g9", 1, 0, "first"), entry("g0", 1, 1),
                                    entry("g5", 1, 1), entry("g9", 2, 1, "second")};
  for (int i = 0; i < 40; ++i)
    batch.insert(batch.begin() + 2, entry("g" + std::to_string(i + 100), 1, 0));
  ASSERT_TRUE(ledger.record(batch).has_value());
  EXPECT_EQ(ledger.lookup({"g9"}).value().at("g9"), (LedgerEntry{"g9", "first", 7, 2, 1}));
}

TEST(LedgerStore, RecordIsAllOrNothing) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  d.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON im_guid_ledger WHEN NEW.message_guid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r =
      ledger.record({entry("a", 1, 1), entry("b", 1, 1), entry("bad", 1, 1), entry("c", 1, 1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("im_guid_ledger insert: ", 0), 0u) << r.error().message();
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_guid_ledger"), 0);
  // The connection was left clean: the next call works.
  EXPECT_TRUE(ledger.record({entry("a", 1, 1)}).has_value());
}

// Rows staged ahead reach the ledger only by their group's commit, as `record` writes
// them: larger counts kept, the first source of a guid staying, all of a group or none.
TEST(LedgerStore, StagedRowsGoInByGroupOnCommit) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  ASSERT_TRUE(ledger.record({entry("old", 1, 1, "mac_messages")}).has_value());
  auto staged = StagedLedgerRows::open(ledger);
  ASSERT_TRUE(staged.has_value()) << staged.error().fmt();
  const std::vector<std::pair<std::size_t, LedgerEntry>> rows = {
      {0, entry("b", 1, 0, "first")},  {0, entry("a", 2, 0)},   {1, entry("c", 1, 0)},
      {0, entry("b", 3, 0, "second")}, {1, entry("old", 4, 0)}, {2, entry("bad", 1, 0)}};
  for (const auto& [group, e] : rows) ASSERT_TRUE(staged->add(group, e).has_value());
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_guid_ledger"), 1);  // nothing before a commit
  ASSERT_TRUE(staged->commit(0, 1).has_value());
  auto m = ledger.lookup({"a", "b", "c", "old"}).value();
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["b"], (LedgerEntry{"b", "first", 7, 3, 0}));
  EXPECT_EQ(m["old"], (LedgerEntry{"old", "mac_messages", 7, 1, 1}));
  ASSERT_TRUE(staged->commit(1, 2).has_value());
  EXPECT_EQ(ledger.lookup({"old"}).value().at("old"),
            (LedgerEntry{"old", "mac_messages", 7, 4, 1}));
  EXPECT_EQ(ledger.lookup({"c"}).value().size(), 1u);
  d.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON im_guid_ledger WHEN NEW.message_guid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(staged->commit(2, 3).has_value());
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_guid_ledger"), 4);
}

TEST(LedgerStore, LookupSlicesAndStaysWithinTheUser) {
  Db d;
  auto mine = GuidLedger::open(d.path, "u1").value();
  auto theirs = GuidLedger::open(d.path, "u2").value();
  std::vector<std::string> guids;
  std::vector<LedgerEntry> rows;
  for (int i = 0; i < 1201; ++i) {
    guids.push_back("g" + std::to_string(i));
    if (i % 2 == 0) rows.push_back(entry(guids.back(), 1, 0));
  }
  ASSERT_TRUE(mine.record(rows).has_value());
  ASSERT_TRUE(theirs.record({entry("g1", 1, 1), entry("only-theirs", 1, 1)}).has_value());
  auto m = mine.lookup(guids).value();
  EXPECT_EQ(m.size(), 601u);
  EXPECT_TRUE(m.count("g1200"));
  EXPECT_FALSE(m.count("g1"));
  EXPECT_TRUE(mine.lookup({}).value().empty());
  EXPECT_EQ(in_placeholders(3), "?2,?3,?4");
  EXPECT_EQ(theirs.clear_user().value(), 2u);
  EXPECT_EQ(mine.lookup(guids).value().size(), 601u);
}

// Many guids are read in one pass over the user's rows (by table when the user holds
// most of it, by key when another user does); the answer is the one the IN-list slices
// of few guids give, and never another user's row.
TEST(LedgerStore, LookupOfManyGuidsAnswersAsTheSlicesDo) {
  struct Case {
    const char* name;
    int theirs;  // rows of another user
  };
  for (const Case c : {Case{"the user holds most rows", 10}, Case{"another holds most", 12000}}) {
    Db d;
    auto mine = GuidLedger::open(d.path, "u1").value();
    auto theirs = GuidLedger::open(d.path, "u2").value();
    std::vector<std::string> guids;
    std::vector<LedgerEntry> rows;
    for (int i = 0; i < 5000; ++i) {
      guids.push_back("g" + std::to_string(i));
      if (i % 2 == 0)
        rows.push_back(
            entry(guids.back(), 2, i % 4 == 0 ? 1 : 2, i % 8 == 0 ? "mac_messages" : "imessage"));
    }
    ASSERT_TRUE(mine.record(rows).has_value());
    std::vector<LedgerEntry> other;
    for (int i = 0; i < c.theirs; ++i)
      other.push_back(entry("g" + std::to_string(2 * i + 1), 1, 0, "mac_messages"));
    ASSERT_TRUE(theirs.record(other).has_value());
    ASSERT_GE(guids.size(), kLedgerScanMin);
    const LedgerRows all = mine.lookup(guids).value();
    EXPECT_EQ(all.size(), 2500u) << c.name;
    EXPECT_FALSE(all.count("g1")) << c.name;
    LedgerRows sliced;
    for (std::size_t s = 0; s < guids.size(); s += 1000) {
      auto part = mine.lookup({guids.begin() + s, guids.begin() + s + 1000}).value();
      sliced.insert(part.begin(), part.end());
    }
    EXPECT_EQ(all, sliced) << c.name;
    // Read whole, as beside a parse: the same rows; a user with more rows than allowed:
    // none.
    EXPECT_EQ(mine.user_rows(2500).value(), std::optional<LedgerRows>(all)) << c.name;
    EXPECT_FALSE(mine.user_rows(2499).value()) << c.name;
    // Incomplete Mac rows of the user only: every eighth guid.
    EXPECT_EQ(mine.incomplete_mac().value().size(), 625u) << c.name;
  }
}

TEST(LedgerStore, MacCursorOnlyGrowsAndIncompleteMacRows) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  EXPECT_EQ(ledger.mac_cursor().value(), 0);
  ASSERT_TRUE(ledger.set_mac_cursor(900).has_value());
  ASSERT_TRUE(ledger.set_mac_cursor(500).has_value());
  EXPECT_EQ(ledger.mac_cursor().value(), 900);
  EXPECT_EQ(GuidLedger::open(d.path, "u2").value().mac_cursor().value(), 0);

  ASSERT_TRUE(ledger
                  .record({entry("m1", 2, 1, "mac_messages"), entry("m2", 2, 2, "mac_messages"),
                           entry("p1", 2, 0, "imessage")})
                  .has_value());
  auto inc = ledger.incomplete_mac().value();
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc["m1"], (std::pair<std::int64_t, bool>{1, false}));
  ASSERT_TRUE(ledger.mark_backup_seen({"m1", "p1"}).has_value());
  EXPECT_TRUE(ledger.incomplete_mac().value()["m1"].second);
  EXPECT_EQ(d.count("SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'p1'"), 0);
}

TEST(LedgerStore, OpenWidensOlderTableAndPurgesRetiredSeedRows) {
  Db d;
  d.exec(
      "CREATE TABLE im_guid_ledger (user_id TEXT NOT NULL, message_guid TEXT NOT NULL, source TEXT "
      "NOT NULL, "
      "message_id INTEGER NOT NULL, attachments_total INTEGER NOT NULL, attachments_resolved "
      "INTEGER NOT NULL, "
      "PRIMARY KEY (user_id, message_guid));"
      "INSERT INTO im_guid_ledger VALUES "
      "('u1','old','mac_messages',1,2,1),('u9','seed','backup_seed',2,0,0);");
  auto ledger = GuidLedger::open(d.path, "u1");
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message();
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_guid_ledger WHERE source = 'backup_seed'"), 0);
  EXPECT_EQ(d.count("SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'old'"), 0);
  EXPECT_EQ(ledger->incomplete_mac().value().size(), 1u);
}

TEST(LedgerStore, CorruptRowIsAnErrorNotACrash) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  d.exec("INSERT INTO im_guid_ledger VALUES ('u1','g','imessage','not a number',1,0,0)");
  auto r = ledger.lookup({"g"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("im_guid_ledger row: ", 0), 0u);
}

TEST(LedgerStore, FillUploadedGuidsCopiesInsideSqlite) {
  Db d;
  auto ledger = GuidLedger::open(d.path, "u1").value();
  ASSERT_TRUE(ledger.record({entry("g1", 0, 0), entry("g2", 0, 0)}).has_value());
  ASSERT_TRUE(GuidLedger::open(d.path, "u2").value().record({entry("x", 0, 0)}).has_value());
  auto msgs = db::Database::open(":memory:").value();
  ASSERT_TRUE(msgs.exec("CREATE TEMP TABLE qm_uploaded (guid TEXT PRIMARY KEY); INSERT INTO "
                        "qm_uploaded VALUES ('g1')")
                  .has_value());
  EXPECT_EQ(ledger.fill_uploaded_guids(msgs).value(), 1u);
  EXPECT_EQ(msgs.query_i64("SELECT COUNT(*) FROM qm_uploaded").value().value(), 2);
  // Detached afterwards: a second fill works the same way.
  EXPECT_EQ(ledger.fill_uploaded_guids(msgs).value(), 0u);

  // An attach that fails leaves the caller's table alone.
  test::TempDir other;
  auto unreachable = GuidLedger::open((other / "q.db").string(), "u1").value();
  std::filesystem::remove_all(other.path());
  std::filesystem::create_directories(other / "q.db");  // a folder where the file should be
  auto r = unreachable.fill_uploaded_guids(msgs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("im_guid_ledger attach: ", 0), 0u) << r.error().message();
  EXPECT_EQ(msgs.query_i64("SELECT COUNT(*) FROM qm_uploaded").value().value(), 2);
}

// A source's coverage and its stores in flight are the user's own, read back as written,
// and go with the user's ledger when the service holds nothing of the user.
TEST(LedgerStore, SourceCoverageAndStoresInFlightStayWithTheirUser) {
  Db d;
  auto ann = GuidLedger::open(d.path, "ann").value();
  auto bob = GuidLedger::open(d.path, "bob").value();
  auto at = [](const char* t) { return platform::parse_rfc3339(t).value(); };
  EXPECT_EQ(ann.coverage("backup").value(), std::nullopt);
  const SourceCoverage c{at("1980-01-01T00:00:00Z"),
                         at("2024-03-01T10:00:00.25Z"),
                         {{"chat-a", {at("2023-01-01T00:00:01Z"), at("2023-01-01T00:00:02Z")}},
                          {"chat-b", {at("2022-05-05T05:05:05Z")}}}};
  ASSERT_TRUE(ann.set_coverage("backup", c).has_value());
  EXPECT_EQ(ann.coverage("backup").value(), c);
  EXPECT_EQ(ann.coverage("mac_messages").value(), std::nullopt);
  EXPECT_EQ(bob.coverage("backup").value(), std::nullopt);
  // A second write replaces the first whole.
  const SourceCoverage fewer{c.from, c.to, {}};
  ASSERT_TRUE(ann.set_coverage("backup", fewer).has_value());
  EXPECT_EQ(ann.coverage("backup").value(), fewer);

  // A note in flight stands until cleared, or until the ledger shows all its guids held.
  const auto first = ann.note_in_flight("backup", {"g1", "g2"}).value();
  ASSERT_TRUE(ann.note_in_flight("backup", {"g3"}).has_value());
  ASSERT_TRUE(ann.note_in_flight("mac_messages", {"m1"}).has_value());
  EXPECT_EQ(ann.unanswered_in_flight("backup").value(),
            (std::unordered_set<std::string>{"g1", "g2", "g3"}));
  EXPECT_TRUE(bob.unanswered_in_flight("backup").value().empty());
  ASSERT_TRUE(ann.record({entry("g1", 0, 0, "backup")}).has_value());
  EXPECT_EQ(ann.unanswered_in_flight("backup").value(),
            (std::unordered_set<std::string>{"g2", "g3"}));
  ASSERT_TRUE(ann.record({entry("g3", 0, 0, "backup")}).has_value());
  EXPECT_EQ(ann.unanswered_in_flight("backup").value(), (std::unordered_set<std::string>{"g2"}));
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_stores_in_flight WHERE source = 'backup'"), 1)
      << "a note whose guids are all recorded is dropped";
  ASSERT_TRUE(ann.clear_in_flight(first).has_value());
  EXPECT_TRUE(ann.unanswered_in_flight("backup").value().empty());

  ASSERT_TRUE(bob.set_coverage("mac_messages", c).has_value());
  ASSERT_TRUE(ann.clear_user().has_value());
  EXPECT_EQ(ann.coverage("backup").value(), std::nullopt);
  EXPECT_TRUE(ann.unanswered_in_flight("mac_messages").value().empty());
  EXPECT_EQ(bob.coverage("mac_messages").value(), c) << "another user's stays";
}

TEST(LedgerEntriesTable, FindsEachIdsLastEntryWhateverTheOrderOfAdding) {
  LedgerEntries p;
  p.add({"g9", "backup", 9, 2, 1});
  p.add({"g3", "mac_messages", 3, 1, 0});
  p.add({"old-7", "backup", 7, 5, 5});
  p.add({"g-1", "backup", -1, 0, 0});
  p.add({"g7", "mac_messages", 7, 4, 2});  // replaces the earlier entry of 7
  p.add({"", "backup", 12, 0, 0});
  p.finish();
  EXPECT_EQ(p.size(), 5u);
  struct Case {
    std::int64_t id;
    std::optional<LedgerEntry> want;
  };
  const std::vector<Case> cases = {
      {9, LedgerEntry{"g9", "backup", 9, 2, 1}},
      {3, LedgerEntry{"g3", "mac_messages", 3, 1, 0}},
      {7, LedgerEntry{"g7", "mac_messages", 7, 4, 2}},
      {-1, LedgerEntry{"g-1", "backup", -1, 0, 0}},
      {12, LedgerEntry{"", "backup", 12, 0, 0}},
      {8, std::nullopt},
      {0, std::nullopt},
      {100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p.find(c.id), c.want) << c.id;
  EXPECT_THROW(p.at(8), std::out_of_range);
  EXPECT_FALSE(LedgerEntries().find(1).has_value());
  // Built from a list, it holds the list's entries.
  const std::map<std::int64_t, LedgerEntry> m = {{4, {"g4", "backup", 4, 1, 1}},
                                                 {2, {"g2", "backup", 2, 0, 0}}};
  const LedgerEntries listed = {{4, {"g4", "backup", 4, 1, 1}}, {2, {"g2", "backup", 2, 0, 0}}};
  EXPECT_EQ(listed.size(), 2u);
  for (const auto& [id, e] : m) EXPECT_EQ(listed.at(id), e);
}

TEST(CheckpointStore, ForwardRunFlagIsEachAccountsOwn) {
  Db d;
  auto store = ImCheckpointStore::open(d.path).value();
  EXPECT_FALSE(store.read_forward_run("ann").value());
  ASSERT_TRUE(store.mark_forward_run_started("ann").has_value());
  EXPECT_TRUE(store.read_forward_run("ann").value());
  // Another account's run neither sees the mark nor clears it.
  EXPECT_FALSE(store.read_forward_run("bob").value());
  ASSERT_TRUE(store.mark_forward_run_started("bob").has_value());
  ASSERT_TRUE(store.clear_forward_run("bob").has_value());
  EXPECT_FALSE(store.read_forward_run("bob").value());
  EXPECT_TRUE(store.read_forward_run("ann").value());
  d.exec("UPDATE im_checkpoint SET run_start_anchor = 55");
  ASSERT_TRUE(store.clear_forward_run("ann").has_value());
  EXPECT_FALSE(store.read_forward_run("ann").value());
  EXPECT_EQ(d.count("SELECT run_start_anchor FROM im_checkpoint"), 0);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM im_checkpoint"), 1);
  // An older cache's machine-wide flag counts for the next run, which clears it.
  d.exec("UPDATE im_checkpoint SET run_in_progress = 1");
  EXPECT_TRUE(store.read_forward_run("bob").value());
  ASSERT_TRUE(store.clear_forward_run("bob").has_value());
  EXPECT_FALSE(store.read_forward_run("ann").value());
}

// An older cache's machine-wide flag was set by some account's unfinished run; which
// one is not known, so it counts for every account the cache knows until each has
// finished a run of its own.
TEST(CheckpointStore, AnOlderCachesFlagCountsForEveryKnownAccount) {
  Db d;
  ASSERT_TRUE(ImCheckpointStore::open(d.path).has_value());
  d.exec(
      "CREATE TABLE sync_runs (run_id TEXT PRIMARY KEY, user_id TEXT NOT NULL);"
      "INSERT INTO sync_runs VALUES ('r1', 'ann'), ('r2', 'bob'), ('r3', '');"
      "INSERT INTO im_checkpoint (id, run_in_progress) VALUES (1, 1);");
  auto store = ImCheckpointStore::open(d.path).value();
  EXPECT_TRUE(store.read_forward_run("ann").value());
  ASSERT_TRUE(store.clear_forward_run("bob").has_value());
  EXPECT_FALSE(store.read_forward_run("bob").value());
  EXPECT_TRUE(store.read_forward_run("ann").value());
  EXPECT_FALSE(store.read_forward_run("carol").value());  // not the cache's account then
  ASSERT_TRUE(store.clear_forward_run("ann").has_value());
  EXPECT_FALSE(store.read_forward_run("ann").value());
}

TEST(CheckpointStore, OpenWidensOlderTable) {
  Db d;
  d.exec(
      "CREATE TABLE im_checkpoint (id INTEGER PRIMARY KEY CHECK (id = 1), last_known_id INTEGER "
      "NOT NULL DEFAULT 0, "
      "first_known_id INTEGER NOT NULL DEFAULT 0, updated_at_utc TEXT NOT NULL DEFAULT "
      "(datetime('now')));"
      "INSERT INTO im_checkpoint (id, last_known_id) VALUES (1, 42);");
  auto store = ImCheckpointStore::open(d.path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_FALSE(store->read_forward_run("ann").value());
  ASSERT_TRUE(store->mark_forward_run_started("ann").has_value());
  EXPECT_EQ(d.count("SELECT last_known_id FROM im_checkpoint"), 42);
  auto c = d.conn();
  auto st = c.prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.row().text(0).value(), "wal");
}

}  // namespace
}  // namespace qm::upload
