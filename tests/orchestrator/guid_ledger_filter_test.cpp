#include "orchestrator/guid_ledger_filter.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qm::orchestrator {
namespace {

using parse::MessageDto;
using upload::LedgerEntry;
using upload::LedgerRows;

MessageDto msg(std::int64_t id, std::optional<std::string> guid,
               std::vector<std::int64_t> atts = {}, std::optional<std::int64_t> chat = 1) {
  MessageDto m;
  m.rowid = id;
  m.guid = std::move(guid);
  m.attachment_ids = std::move(atts);
  m.chat_id = chat;
  return m;
}

TEST(FilterByLedger, KeepDropAndRefillRules) {
  // Attachments 100 and 101 can go up now; 102 cannot (not found, or not an image).
  const std::unordered_set<std::int64_t> available = {100, 101};
  const LedgerRows rows = {
      {"mac-none", {"mac-none", "mac_messages", 1'000'000'005, 1, 0}},
      {"mac-one", {"mac-one", "mac_messages", 1'000'000'006, 2, 1}},
      {"same-one", {"same-one", "backup", 7, 2, 1}},
      {"plain", {"plain", "backup", 8, 0, 0}},
  };
  struct Case {
    const char* name;
    MessageDto m;
    bool keep;
    std::int64_t id_after;
    bool refill;
    bool mac_chat;
  };
  const std::vector<Case> cases = {
      {"no guid", msg(1, std::nullopt), true, 1, false, false},
      {"not in ledger", msg(2, "other"), true, 2, false, false},
      {"uploaded, nothing more to send", msg(8, "plain"), false, 8, false, false},
      {"mac row without files, backup has one", msg(5, "mac-none", {100}), true, 1'000'000'005,
       true, true},
      {"mac row without files, backup has none usable", msg(5, "mac-none", {102}), false, 5, false,
       true},
      {"mac row with a file, other id: dropped even with two now", msg(6, "mac-one", {100, 101}),
       false, 6, false, true},
      {"same id, one resolved, two now", msg(7, "same-one", {100, 101}), true, 7, true, false},
      {"same id, one resolved, one now", msg(7, "same-one", {100, 102}), false, 7, false, false},
      {"mac row, message without chat", msg(5, "mac-none", {}, std::nullopt), false, 5, false,
       false},
  };
  for (auto c : cases) {
    LedgerFilterState st{&rows, &available, {}, 0};
    EXPECT_EQ(filter_by_ledger(c.m, st), c.keep) << c.name;
    EXPECT_EQ(c.m.rowid, c.id_after) << c.name;
    EXPECT_EQ(st.filtered.refill_ids.count(c.id_after) == 1, c.refill) << c.name;
    EXPECT_EQ(st.filtered.mac_chat_ids.count(1) == 1, c.mac_chat) << c.name;
    EXPECT_EQ(st.skipped, c.keep ? 0u : 1u) << c.name;
  }
  // A lookup that answered nothing keeps everything.
  const LedgerRows none;
  LedgerFilterState st{&none, &available, {}, 0};
  MessageDto m = msg(8, "plain");
  EXPECT_TRUE(filter_by_ledger(m, st));
}

struct LedgerParse : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};

  parse::ParseResult parse_result() {
    parse::ParseResult r;
    r.chats = {{1, "chat-known", std::nullopt, 0, {}}, {2, "chat-new", std::nullopt, 0, {}}};
    r.messages = {msg(1, "g1", {10}, 1), msg(2, "g2", {11}, 2), msg(3, "g3", {}, std::nullopt),
                  msg(4, std::nullopt, {12})};
    parse::AttachmentDto a;
    for (std::int64_t id : {10, 11, 12, 13}) {
      a.rowid = id;
      a.filename = "p.jpg";
      a.mime_type = "image/jpeg";
      a.source_path = "/src/p.jpg";
      r.attachments.push_back(a);
    }
    return r;
  }
};

TEST_F(LedgerParse, DropsWhatWasSentUnlessTheServiceDoesNotKnowTheChat) {
  auto ledger = open_guid_ledger_for("u1");
  ASSERT_TRUE(ledger) << ledger.error().fmt();
  ASSERT_TRUE(ledger->record(
      {{"g1", "backup", 1, 1, 1}, {"g2", "backup", 2, 1, 1}, {"g3", "backup", 3, 0, 0}}));

  // The rows looked up once the guids are known, or read whole beside the parse: the
  // same messages go either way.
  for (const bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "preloaded" : "looked up");
    auto rows = [&]() -> std::optional<LedgerRows> {
      if (!preload) return std::nullopt;
      LedgerPreload pre = preload_guid_ledger("u1");
      EXPECT_TRUE(pre.ledger && pre.rows);
      return pre.rows;
    };
    parse::ParseResult r = parse_result();
    auto loaded = rows();
    auto f = apply_guid_ledger(r, *ledger, kSourceBackup, std::set<std::string>{"chat-known"},
                               loaded ? &*loaded : nullptr);
    ASSERT_TRUE(f) << f.error().fmt();
    std::vector<std::int64_t> kept;
    for (const auto& m : r.messages) kept.push_back(m.rowid);
    // g1 dropped (its chat is known); g2 kept (no checkpoint for its chat); g3 (no chat)
    // dropped; the message without a GUID kept.
    EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 4}));
    std::vector<std::int64_t> atts;
    for (const auto& a : r.attachments) atts.push_back(a.rowid);
    EXPECT_EQ(atts, (std::vector<std::int64_t>{11, 12}));  // 10 only served g1; 13 nothing

    // Without a server chat set every GUID is looked up.
    parse::ParseResult all = parse_result();
    loaded = rows();
    ASSERT_TRUE(
        apply_guid_ledger(all, *ledger, kSourceBackup, std::nullopt, loaded ? &*loaded : nullptr));
    ASSERT_EQ(all.messages.size(), 1u);
    EXPECT_EQ(all.messages[0].rowid, 4);
  }
  // No user in the session: no ledger to preload.
  EXPECT_FALSE(preload_guid_ledger(std::nullopt).ledger);

  // Another user's ledger holds nothing of this one's.
  auto other = open_guid_ledger_for("u2");
  parse::ParseResult theirs = parse_result();
  ASSERT_TRUE(apply_guid_ledger(theirs, *other, kSourceBackup, std::nullopt));
  EXPECT_EQ(theirs.messages.size(), 4u);

  // An empty service forgets the ledger.
  clear_ledger_if_server_empty(*ledger, true);
  EXPECT_EQ(ledger->lookup({"g1"})->size(), 1u);
  clear_ledger_if_server_empty(*ledger, false);
  EXPECT_TRUE(ledger->lookup({"g1"})->empty());
}

// A whole backup read again is filtered in parts: the kept messages stay in their
// order, refills take the ledger's ids, and Mac chats are found in every part.
TEST_F(LedgerParse, AWholeBackupIsFilteredAsOneMessageAtATimeWould) {
  auto ledger = open_guid_ledger_for("u1");
  ASSERT_TRUE(ledger) << ledger.error().fmt();
  parse::ParseResult r;
  r.chats = {{1, "chat-a", std::nullopt, 0, {}}, {2, "chat-b", std::nullopt, 0, {}}};
  parse::AttachmentDto a;
  a.rowid = 7;
  a.filename = "p.jpg";
  a.mime_type = "image/jpeg";
  a.source_path = "/src/p.jpg";
  r.attachments = {a};
  std::vector<LedgerEntry> rows;
  std::vector<std::int64_t> want_kept;
  std::set<std::int64_t> want_refills;
  for (std::int64_t id = 1; id <= 25'000; ++id) {
    const std::string guid = "g" + std::to_string(id);
    const bool with_file = id % 10 == 0;
    r.messages.push_back(msg(id, guid,
                             with_file ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{},
                             id % 2 + 1));
    if (id % 3 != 0) {  // not in the ledger: kept
      want_kept.push_back(id);
      continue;
    }
    // In the ledger: dropped, unless its file can now go up (a refill under the id the
    // ledger holds); every seventh of them was sent from the Mac.
    const bool mac = id % 7 == 0;
    const std::int64_t ledger_id = mac ? id : id + 100'000;
    rows.push_back({guid, mac ? kSourceMac : kSourceBackup, ledger_id, 1, 0});
    if (with_file) {
      want_kept.push_back(ledger_id);
      want_refills.insert(ledger_id);
    }
  }
  ASSERT_TRUE(ledger->record(rows));
  for (const bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "preloaded" : "looked up");
    parse::ParseResult copy = r;
    std::optional<LedgerRows> loaded;
    if (preload) loaded = preload_guid_ledger("u1").rows;
    auto f =
        apply_guid_ledger(copy, *ledger, kSourceBackup, std::nullopt, loaded ? &*loaded : nullptr);
    ASSERT_TRUE(f) << f.error().fmt();
    std::vector<std::int64_t> kept;
    for (const auto& m : copy.messages) kept.push_back(m.rowid);
    EXPECT_EQ(kept, want_kept);
    EXPECT_EQ(f->refill_ids, want_refills);
    EXPECT_EQ(f->mac_chat_ids, (std::set<std::int64_t>{1, 2}));
  }
}

TEST(LedgerEntries, CountsResolvedAttachmentsPerMessage) {
  parse::ParseResult r;
  r.messages = {msg(1, "g1", {10, 11, 12}), msg(2, std::nullopt, {10}), msg(3, "g3", {})};
  parse::AttachmentDto a;
  a.rowid = 11;
  a.resolved_path = "/staging/x.jpg";
  r.attachments = {a};
  auto e = ledger_entries(r, kSourceMac);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e.at(1), (LedgerEntry{"g1", "mac_messages", 1, 3, 1}));
  EXPECT_EQ(e.at(3), (LedgerEntry{"g3", "mac_messages", 3, 0, 0}));
}

}  // namespace
}  // namespace qm::orchestrator
