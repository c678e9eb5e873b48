// The WhatsApp chat-database reader on small hand-made stores: bounds, reading rules,
// schema variants, undated messages, and the two lookups of the runs and the picker.
#include "whatsapp/wa_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "logging/log.h"
#include "platform/tasks.h"
#include "wa_fixture.h"
#include "whatsapp/wa_statements.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using test::Backup;
using test::exec_sql;
using test::kBase;
using test::msg;

std::vector<std::int64_t> pks(const WaParseResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& m : r.messages) out.push_back(m.z_pk);
  return out;
}

std::int64_t unix_of(const WaMessageDto& m) {
  return platform::unix_seconds(m.date);
}

class WaParserTest : public ::testing::Test {
 protected:
  Backup backup;
  fs::path db = backup.dir.path() / "copy" / "ChatStorage.sqlite";

  void SetUp() override {
    fs::create_directories(db.parent_path());
    exec_sql(db, test::chat_storage_schema());
  }
  void sql(const std::string& s) { exec_sql(db, s); }
  Result<WaParseResult> run(WaParseArgs a = {}) {
    a.backup_root = backup.root().string();
    return wa_parser::parse(a, db);
  }
};

TEST_F(WaParserTest, ReadsEveryInScopeKindAndNothingElse) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME) VALUES "
      "(1, 0, '4471@s.whatsapp.net', 'Ann'), (2, 1, '1203-99@g.us', 'Team'), (3, 2, "
      "'status@broadcast', 'S'),"
      "(4, 0, NULL, 'x'), (5, 0, '', 'y');"
      "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE) VALUES "
      "(1, 3, 'Media/a/VOICE.OPUS', 10), (2, 4, 'Media/a/clip.mov', 10), (3, 8, 'Media/a/pic.PNG', "
      "10),"
      "(4, 9, 'Media/a/doc.pdf', 10), (5, 10, 'Media/a/v.mp4', 10);");
  const std::string d = std::to_string(kBase);
  sql(msg(1, d, "'hello'", 0, 0, 1) + msg(2, d, "'   '", 0, 0, 1) +
      msg(3, d, "NULL", 3, 0, 1, "1") + msg(4, d, "'clip'", 1, 0, 1, "2") +
      msg(5, d, "'group hi'", 0, 0, 2) + msg(6, d, "'status'", 0, 0, 3) +
      msg(7, d, "'link https://x.example'", 7, 1, 1) + msg(8, d, "NULL", 8, 0, 1, "3") +
      msg(9, d, "NULL", 8, 0, 1, "4") + msg(10, d, "NULL", 2, 0, 1, "5") +
      msg(11, d, "'nowhere'", 0, 0, 99) + msg(12, d, "'call'", 5, 0, 1));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Blank text without media (2), a .mov (4), status chats (6), a PDF (9), a video (10),
  // a session that does not exist (11) and other types (12) are out; audio rescued in
  // capitals (3), a PNG document (8) and a link preview (7) are in.
  EXPECT_EQ(pks(*r), (std::vector<std::int64_t>{1, 3, 5, 7, 8}));
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_EQ(r->sessions[0].contact_jid, "4471@s.whatsapp.net");
  EXPECT_EQ(r->sessions[1].session_type, 1);
  std::vector<std::int64_t> media;
  for (const auto& i : r->media_items) media.push_back(i.z_pk);
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(WaParserTest, BoundsTable) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'a@s.whatsapp.net');");
  // pk -> Apple date: 10 early, 20 middle, 30 late, 40 undated, 4999 late, 6000 middle.
  sql(msg(10, std::to_string(kBase + 100), "'a'", 0, 0, 1) +
      msg(20, std::to_string(kBase + 200) + ".7", "'b'", 0, 0, 1) +
      msg(30, std::to_string(kBase + 300), "'c'", 0, 0, 1) + msg(40, "NULL", "'d'", 0, 0, 1) +
      msg(4999, std::to_string(kBase + 300), "'e'", 0, 0, 1) +
      msg(6000, std::to_string(kBase + 200), "'f'", 0, 0, 1));
  const auto from = [](std::int64_t apple) {
    return platform::LocalTime(std::chrono::seconds(apple + platform::kAppleEpochUnixSeconds));
  };
  struct Case {
    const char* name;
    std::int64_t anchor;
    std::optional<std::int64_t> ceiling;
    std::optional<platform::LocalTime> from_date;
    std::optional<std::int64_t> max_secs;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"no bounds", 0, {}, {}, {}, {10, 20, 30, 40, 4999, 6000}},
      {"anchor is exclusive", 20, {}, {}, {}, {30, 40, 4999, 6000}},
      {"window start keeps undated", 0, {}, from(kBase + 200), {}, {20, 30, 40, 4999, 6000}},
      {"upper date is inclusive to the second", 0, {}, {}, kBase + 200, {10, 20, 40, 6000}},
      {"ceiling alone", 0, 4999, {}, {}, {10, 20, 30, 40}},
      // The union: below the ceiling whatever the date, or dated at most the bound.
      {"ceiling and date ceiling", 0, 5000, {}, kBase + 200, {10, 20, 30, 40, 4999, 6000}},
      {"ceiling union under a window start", 0, 30, from(kBase + 150), kBase + 200, {20, 40, 6000}},
  };
  // The keys' upper half is read on a thread of its own; refused one, all are read here.
  for (const bool one_thread : {false, true}) {
    std::optional<platform::ThreadRefusalForTest> refusal;
    if (one_thread) refusal.emplace(0);
    for (const auto& c : cases) {
      WaParseArgs a;
      a.anchor_id = c.anchor;
      a.ceiling_pk = c.ceiling;
      a.from_date = c.from_date;
      a.max_apple_secs = c.max_secs;
      auto r = run(a);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(pks(*r), c.want) << c.name << (one_thread ? " (one thread)" : "");
    }
  }
}

// A step that fails part way ends the rows there, also when the upper keys are read on a
// thread of their own: rows sent past a gap would move the chats' cursors over the rows
// in it, and the next run would skip them.
TEST_F(WaParserTest, AFailedStepEndsTheRowsWithoutAGap) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'a@s.whatsapp.net');");
  const std::string d = std::to_string(kBase);
  const std::string pad(80, 'x');
  std::string rows = "BEGIN;";
  for (int pk = 1; pk <= 2000; ++pk) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "MARK-%06d", pk);
    rows += msg(pk, d, "'" + std::string(mark) + pad + "'", 0, 0, 1);
  }
  sql(rows + "COMMIT;");
  // The table page holding row 300 gets a page type SQLite does not know.
  std::string bytes = qm::test::read_file(db);
  const std::size_t at = bytes.find("MARK-000300");
  ASSERT_NE(at, std::string::npos);
  const std::size_t page_size = 4096;
  ASSERT_EQ(static_cast<unsigned char>(bytes[16]) * 256u + static_cast<unsigned char>(bytes[17]),
            page_size);
  bytes[at - at % page_size] = '\x7f';
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  for (const bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread ? "one thread" : "two threads");
    std::optional<platform::ThreadRefusalForTest> refusal;
    if (one_thread) refusal.emplace(0);
    logging::Capture cap;
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto got = pks(*r);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.back(), 300);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(
        cap.find("WA messages: rows dropped due to row-level mapping errors — investigate the "
                 "warn log lines above")
            .size(),
        1u);
  }
}

TEST_F(WaParserTest, ChatListsGoInChunksOf500AndComeBackSorted) {
  // 501 chats: the first 500 go into one statement, chat 501 into a second. Its message
  // has the lowest Z_PK, so it must be sorted in front of the first statement's rows.
  std::string rows;
  std::vector<std::string> jids;
  for (int i = 1; i <= 501; ++i) {
    const std::string jid = std::to_string(447000000 + i) + "@s.whatsapp.net";
    rows += "INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (" +
            std::to_string(i) + ", 0, '" + jid + "');";
    jids.push_back(jid);
  }
  sql(rows +
      "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE) VALUES (1, 1, "
      "'Media/x.jpg', 1);" +
      msg(1, std::to_string(kBase), "NULL", 1, 0, 501, "1") +
      msg(2, std::to_string(kBase), "'first chat'", 0, 0, 1) +
      msg(3, std::to_string(kBase), "'middle'", 0, 0, 250));
  WaParseArgs a;
  a.selected_jids = jids;
  auto r = run(a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(pks(*r), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(r->media_items.size(), 1u);
  EXPECT_EQ(r->media_items[0].message, 1);
  // At most 504 parameters in one statement.
  EXPECT_EQ(wa_statements::jid_filter(500).find("?505"), std::string::npos);
  EXPECT_NE(wa_statements::jid_filter(500).find("?504)"), std::string::npos);
  EXPECT_EQ(wa_statements::jid_filter(1), "\nAND s.ZCONTACTJID IN (?5)");

  a.selected_jids = std::vector<std::string>{"nobody@s.whatsapp.net"};
  r = run(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->messages.empty());
}

TEST_F(WaParserTest, EmptySelectionReadsNoMessagesButEveryName) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 1, '1-2@g.us');"
      "INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES ('4471@s.whatsapp.net', 'Annie'), "
      "(NULL, 'x');"
      "INSERT INTO ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME) VALUES (1, 1, "
      "'4471@s.whatsapp.net', "
      "'Ann');" +
      msg(1, std::to_string(kBase), "'hi'", 0, 0, 1));
  logging::Capture cap;
  WaParseArgs a;
  a.selected_jids = std::vector<std::string>{};
  auto r = run(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->messages.empty());
  EXPECT_TRUE(r->media_items.empty());
  EXPECT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->push_names.size(), 1u);
  EXPECT_EQ(r->group_members.size(), 1u);
  EXPECT_EQ(cap.find("WA extract_messages: selected_jids is empty, returning no messages").size(),
            1u);
  EXPECT_EQ(
      cap.find("WA extract_media_items: selected_jids is empty, returning no media items").size(),
      1u);
}

TEST_F(WaParserTest, ReadingRulesAndRowDrops) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 1, '1-2@g.us'), (2, "
      "0, "
      "'44@s.whatsapp.net'), (3, 0, X'4142'), (4, NULL, '45@s.whatsapp.net');"
      "INSERT INTO ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME) VALUES "
      "(1, 1, '+4471@s.whatsapp.net', 'A'), (2, 1, 'abc123@s.whatsapp.net', 'B'), (3, NULL, "
      "'4472@s.whatsapp.net', 'C'),"
      "(4, 1, '1203-5@g.us', 'D'), (5, 1, '100200300@lid', 'E');"
      "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE, ZMOVIEDURATION, "
      "ZTITLE) VALUES "
      "(1, 1, 'Media/a.jpg', NULL, NULL, '  '), (2, 2, 'Media/b.jpg', 5, 1.5, 'cap'), (3, 3, "
      "'Media/c.jpg', 5, 0, ' cap ');");
  const std::string d = std::to_string(kBase);
  sql(msg(1, d, "NULL", 1, 2, 1, "1", "''") + msg(2, d, "NULL", 1, 0, 1, "2", "'S2'") +
      "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGEDATE, ZTEXT, ZMESSAGETYPE, ZISFROMME, ZCHATSESSION, "
      "ZMEDIAITEM) VALUES "
      "(3, " +
      d + ", NULL, 1, NULL, 1, 3), (4, " + d + ", X'FF', 0, 0, 1, NULL), (5, " + d +
      ", 'ok', 0, 0, 2, NULL);");
  logging::Capture cap;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Session 3's JID is a blob: dropped; session 4 has no type, so it is no chat.
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_EQ(r->sessions[1].session_type, 0);
  // Non-UTF-8 text drops message 4 with a warning of its own.
  EXPECT_EQ(pks(*r), (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(cap.find("WA messages: rows dropped due to row-level mapping errors — investigate the "
                     "warn log lines above")
                .size(),
            1u);
  EXPECT_FALSE(r->messages[0].stanza_id.has_value());  // '' reads as none
  EXPECT_TRUE(r->messages[0].is_from_me);              // 2 counts as from me
  EXPECT_FALSE(r->messages[2].is_from_me);             // NULL does not
  EXPECT_EQ(r->messages[1].stanza_id, std::optional<std::string>("S2"));
  // A real ZMOVIEDURATION drops its media row; NULL sizes read as 0; blank titles as none.
  ASSERT_EQ(r->media_items.size(), 2u);
  const auto& a = r->media_items[0].z_pk == 1 ? r->media_items[0] : r->media_items[1];
  const auto& c = r->media_items[0].z_pk == 3 ? r->media_items[0] : r->media_items[1];
  EXPECT_EQ(a.file_size, 0);
  EXPECT_EQ(a.title, std::nullopt);
  EXPECT_EQ(c.title, std::optional<std::string>(" cap "));
  EXPECT_EQ(cap.find("WA media items: row dropped").size(), 1u);
  // Members: letters before the at sign and group ids are skipped, a NULL session
  // drops the row; a "+" and privacy ids pass.
  ASSERT_EQ(r->group_members.size(), 2u);
  EXPECT_EQ(r->group_members[0].member_jid, "+4471@s.whatsapp.net");
  EXPECT_EQ(r->group_members[1].member_jid, "100200300@lid");
  auto skipped = cap.find("WA group members: rows skipped — ZMEMBERJID not a participant JID");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(skipped[0], "skipped_non_jid")), "2");
  auto dropped = cap.find("WA group members: rows dropped due to row-level mapping errors");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].target, "wa_diag");
}

// Names, texts and captions are the person's words: a byte that is not UTF-8 costs one
// character (U+FFFD), never the row. A media path is the bytes the manifest lists the
// file under: the file is found by them and staged under a name in text. A row that
// still cannot be mapped (an identifier that is not UTF-8) is noted with its chat and
// date, so the run can keep its windows open.
TEST_F(WaParserTest, ABadByteInATextCostsACharacterNotTheRow) {
  const std::string bad = "CAST(X'636166E9' AS TEXT)";  // "caf" and a Latin-1 e-acute
  const std::string cafe = "caf\xEF\xBF\xBD";
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME) VALUES "
      "(1, 1, '1-2@g.us', " +
      bad +
      ");"
      "INSERT INTO ZWAPROFILEPUSHNAME (Z_PK, ZJID, ZPUSHNAME) VALUES (1, '4471@s.whatsapp.net', " +
      bad +
      ");"
      "INSERT INTO ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME) "
      "VALUES (1, 1, '4471@s.whatsapp.net', " +
      bad + ", " + bad +
      ");"
      "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE, ZTITLE) VALUES "
      "(1, 2, 'Media/a/' || " +
      bad + " || '.jpg', 5, " + bad + ");");
  const std::string d = std::to_string(kBase);
  sql(msg(1, d, bad, 0, 0, 1) + msg(2, d, "NULL", 1, 0, 1, "1") +
      // Identifiers that are not UTF-8: the rows cannot be read, dated or not.
      msg(3, d, "'x'", 0, 0, 1, "NULL", "CAST(X'53FF' AS TEXT)") +
      msg(4, "NULL", "'y'", 0, 0, 1, "NULL", "NULL", "CAST(X'34FF' AS TEXT)"));
  const fs::path file = backup.add("Message/Media/a/' || " + bad + " || '.jpg",
                                   "ab11111111111111111111111111111111111111", "photo");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->sessions[0].partner_name, cafe);
  ASSERT_EQ(r->push_names.size(), 1u);
  EXPECT_EQ(r->push_names[0].push_name, cafe);
  ASSERT_EQ(r->group_members.size(), 1u);
  EXPECT_EQ(r->group_members[0].contact_name, cafe);
  EXPECT_EQ(r->group_members[0].first_name, cafe);
  EXPECT_EQ(pks(*r), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(r->messages[0].text, cafe);
  ASSERT_EQ(r->media_items.size(), 1u);
  auto& item = r->media_items[0];
  EXPECT_EQ(item.local_path, "Media/a/caf\xE9.jpg");
  EXPECT_EQ(item.title, cafe);
  EXPECT_EQ(item.backup_file, file.string());

  const std::vector<WaUnreadableMessage> unreadable = {
      {3, 1, platform::apple_to_utc(kBase, platform::AppleDateUnit::Seconds)},
      {4, 1, std::nullopt}};
  EXPECT_EQ(r->unreadable, unreadable);

  // Staged under a name in text, the copy's path naming the file written.
  platform::CancellationToken token;
  const fs::path out = backup.dir.path() / "staging";
  ASSERT_TRUE(wa_parser::materialize_media(r->media_items, out, token).has_value());
  ASSERT_TRUE(item.staged_file.has_value());
  EXPECT_EQ(fs::path(*item.staged_file).filename().string(), cafe + ".jpg");
  EXPECT_EQ(qm::test::read_file(*item.staged_file), "photo");
}

// The rows by kind are counted as they are read; the lines must be those the grouping
// statement gives, odd kinds included.
TEST_F(WaParserTest, StoreRowsAreLoggedByKindAsAGroupingGivesThem) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'44@s.whatsapp.net');"
      "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGETYPE, ZISFROMME, ZCHATSESSION) VALUES "
      "(1, 0, 0, 1), (2, 0, 0, 1), (3, 0, 1, 1), (4, NULL, 0, 1), (5, 1, NULL, 1), (6, NULL, "
      "NULL, 1), (7, 1.5, 0, 1), (8, 'x', 0, 1), (9, X'01', 1, 1), (10, 4294967296, 0, 1), "
      "(11, 7, 2, 1), (12, 1.0, 0, 1), (13, '7', 2, 1), (14, -3, 0, 1);");
  // What the store's grouping statement answers.
  std::vector<std::string> want;
  {
    auto conn = std::move(wa_parser::open_chat_storage(db)).value();
    want.push_back(std::to_string(conn.query_i64("SELECT COUNT(*) FROM ZWAMESSAGE")->value_or(0)));
    auto st = std::move(conn.prepare(
                            "SELECT COALESCE(ZMESSAGETYPE, -1) AS mt, COALESCE(ZISFROMME, -1) AS "
                            "ifm, COUNT(*) FROM ZWAMESSAGE GROUP BY mt, ifm ORDER BY mt, ifm"))
                  .value();
    while (*st.step()) {
      auto mt = st.row().opt_i32(0);
      auto ifm = st.row().opt_i32(1);
      if (!mt || !ifm) continue;
      want.push_back(std::to_string(**mt) + "/" + std::to_string(**ifm) + ": " +
                     std::to_string(*st.row().i64(2)));
    }
  }
  logging::Capture cap;
  ASSERT_TRUE(run());
  std::vector<std::string> got;
  for (const auto& r : cap.find("WA DB raw row count"))
    got.push_back(logging::value_text(*logging::field(r, "total_zwamessage_rows")));
  for (const auto& r : cap.find("WA breakdown by (type, is_from_me)")) {
    got.push_back(logging::value_text(*logging::field(r, "message_type")) + "/" +
                  logging::value_text(*logging::field(r, "is_from_me")) + ": " +
                  logging::value_text(*logging::field(r, "count")));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 9u);  // the count and eight kinds of two 32-bit integers
}

// A message whose chat key is not an integer never meets its chat: it is counted in a
// warning when it lies in the parse's bounds.
TEST_F(WaParserTest, MessagesWithADamagedChatKeyAreCountedInBounds) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'44@s.whatsapp.net');");
  const std::string d = std::to_string(kBase);
  struct Case {
    const char* what;
    const char* key;   // ZCHATSESSION of message 2 (SQL)
    int anchor;        // the parse's anchor Z_PK
    const char* want;  // the warning's count, "" for no warning
  };
  const Case cases[] = {
      {"integer keys only", "1", 0, ""},
      {"NULL key", "NULL", 0, ""},
      {"text key", "'1'||'x'", 0, "1"},
      {"blob key", "X'01'", 0, "1"},
      {"text key below the anchor", "'1'||'x'", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM ZWAMESSAGE;" + msg(1, d, "'a'", 0, 0, 1) +
        "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGEDATE, ZTEXT, ZMESSAGETYPE, ZCHATSESSION) VALUES "
        "(2, " +
        d + ", 'b', 0, " + c.key + ");" + msg(3, d, "'c'", 0, 0, 1));
    logging::Capture cap;
    WaParseArgs a;
    a.anchor_id = c.anchor;
    auto r = run(a);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->messages.back().z_pk, 3);
    auto lines = cap.find("WA messages: rows skipped — ZCHATSESSION is not an integer chat key");
    ASSERT_EQ(lines.size(), std::string(c.want).empty() ? 0u : 1u);
    if (!lines.empty()) {
      EXPECT_EQ(logging::value_text(*logging::field(lines[0], "skipped_message_rows")), c.want);
    }
  }
}

TEST_F(WaParserTest, UndatedMessagesTakeTheirChatsNeighbourNeverNow) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'a@s.whatsapp.net'), "
      "(2, 0, 'b@s.whatsapp.net'), (3, 0, 'c@s.whatsapp.net');");
  // Chat 1: dated, NULL, out of range, dated. Chat 2: NULL before its only dated row,
  // then NULL. Chat 3: one NULL alone.
  sql(msg(1, std::to_string(kBase + 10), "'dated'", 0, 0, 1) +
      msg(2, "NULL", "'after dated'", 0, 0, 1) + msg(3, "1e19", "'out of range'", 0, 0, 1) +
      msg(4, "NULL", "'before any date'", 0, 0, 2) +
      msg(5, std::to_string(kBase + 50), "'dated in 2'", 0, 0, 2) +
      msg(6, "NULL", "'after in 2'", 0, 0, 2) + msg(7, "NULL", "'alone'", 0, 0, 3) +
      msg(8, std::to_string(kBase + 90), "'later dated in 1'", 0, 0, 1));
  auto check = [&](std::optional<platform::LocalTime> from, std::int64_t alone_unix) {
    WaParseArgs a;
    a.from_date = from;
    auto r = run(a);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::map<std::int64_t, const WaMessageDto*> by;
    for (const auto& m : r->messages) by[m.z_pk] = &m;
    const std::int64_t e = platform::kAppleEpochUnixSeconds;
    EXPECT_EQ(unix_of(*by[2]), kBase + 10 + e);  // the dated row before it
    EXPECT_EQ(unix_of(*by[3]), kBase + 10 + e);
    EXPECT_TRUE(by[3]->date_inferred);
    EXPECT_FALSE(by[1]->date_inferred);
    EXPECT_EQ(unix_of(*by[4]), kBase + 50 + e);  // no earlier date: the next one
    EXPECT_EQ(unix_of(*by[6]), kBase + 50 + e);
    EXPECT_EQ(unix_of(*by[7]), alone_unix);  // none in its chat
  };
  check(std::nullopt, platform::kAppleEpochUnixSeconds);
  check(platform::LocalTime(std::chrono::seconds(1'600'000'000)), 1'600'000'000);
}

TEST_F(WaParserTest, OptionalTablesAndColumnsAreProbed) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    fs::remove(db);
    exec_sql(db, test::chat_storage_schema(variant != 0, variant != 1, variant != 2));
    sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, '9@lid');" +
        msg(1, std::to_string(kBase), "NULL", 1, 0, 1, "1") +
        "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE) VALUES (1, 1, "
        "'Media/p.jpg', 3);");
    if (variant != 1)
      sql("INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES ('9@lid', 'Nine');");
    if (variant != 2) sql("UPDATE ZWACHATSESSION SET ZCONTACTIDENTIFIER = '4479@s.whatsapp.net';");
    if (variant != 0) sql("UPDATE ZWAMEDIAITEM SET ZTITLE = 'caption';");
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->media_items.size(), 1u);
    EXPECT_EQ(r->media_items[0].title,
              variant == 0 ? std::nullopt : std::optional<std::string>("caption"));
    EXPECT_EQ(r->push_names.size(), variant == 1 ? 0u : 1u);
    EXPECT_EQ(r->lid_map.size(), variant == 2 ? 0u : 1u);
  }
}

TEST_F(WaParserTest, MissingRequiredTableFailsWithItsStatement) {
  sql("DROP TABLE ZWAGROUPMEMBER;");
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("WA group members prepare: ")) << r.error().message();
  EXPECT_EQ(r.error().kind(), error::Kind::Database);

  auto missing = wa_parser::parse(WaParseArgs{}, backup.root() / "none.sqlite");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Cannot open ChatStorage.sqlite: "));
}

TEST_F(WaParserTest, CancelledParseFailsInsteadOfReturningPart) {
  sql("INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
      "'a@s.whatsapp.net');" +
      msg(1, std::to_string(kBase), "'x'", 0, 0, 1));
  platform::CancellationToken token;
  token.cancel();
  WaParseArgs a;
  a.cancel = &token;
  auto r = run(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
}

TEST_F(WaParserTest, AppleSecsForPk) {
  sql(msg(1, std::to_string(kBase) + ".9", "'a'", 0, 0, 1) + msg(2, "NULL", "'b'", 0, 0, 1));
  EXPECT_EQ(*wa_parser::apple_secs_for_pk(db, 1), std::optional<std::int64_t>(kBase));
  logging::Capture cap;
  EXPECT_EQ(*wa_parser::apple_secs_for_pk(db, 2), std::nullopt);
  EXPECT_EQ(*wa_parser::apple_secs_for_pk(db, 7), std::nullopt);
  EXPECT_EQ(cap.find("apple_secs_for_pk: row missing or NULL date — caller falls back to "
                     "full-archive backfill")
                .size(),
            2u);
  // pk 0 opens nothing, so a missing file is no error.
  EXPECT_EQ(*wa_parser::apple_secs_for_pk(backup.root() / "absent", 0), std::nullopt);
  auto bad = wa_parser::apple_secs_for_pk(backup.root() / "absent", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("apple_secs_for_pk open: "));
}

TEST_F(WaParserTest, EffectiveForwardAnchor) {
  sql(msg(100, std::to_string(kBase), "'a'", 0, 0, 1));
  auto conn = wa_parser::open_chat_storage(db);
  ASSERT_TRUE(conn.has_value());
  logging::Capture cap;
  EXPECT_EQ(*wa_parser::effective_forward_anchor_from_conn(*conn, 120), 0);
  EXPECT_EQ(cap.find("WhatsApp forward sync: server checkpoint exceeds local max — likely a "
                     "cross-device backup "
                     "restore. Clamping anchor to 0; server-side upsert absorbs the overlap.")
                .size(),
            1u);
  EXPECT_EQ(*wa_parser::effective_forward_anchor_from_conn(*conn, 100), 100);
  EXPECT_EQ(*wa_parser::effective_forward_anchor_from_conn(*conn, 40), 40);
  sql("DROP TABLE ZWAMESSAGE;");
  auto gone = wa_parser::open_chat_storage(db);
  EXPECT_EQ(*wa_parser::effective_forward_anchor_from_conn(*gone, 0), 0);  // no query at all
  auto err = wa_parser::effective_forward_anchor_from_conn(*gone, 5);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("wa anchor MAX query: "));
}

TEST(WaChatStorageCopy, CopiesTheLogBesideAndRemovesTheCopyAfterTheParse) {
  Backup backup;
  // A store whose newest row is only in the write-ahead log.
  qm::test::TempDir phone;
  const fs::path live = phone / "ChatStorage.sqlite";
  exec_sql(live, test::chat_storage_schema() +
                     "PRAGMA journal_mode=WAL; INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, "
                     "ZCONTACTJID) VALUES "
                     "(1, 0, 'a@s.whatsapp.net');" +
                     msg(1, std::to_string(kBase), "'in main file'", 0, 0, 1));
  sqlite3* keep = nullptr;  // holds the log open so the last row stays in it
  ASSERT_EQ(sqlite3_open(live.c_str(), &keep), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(keep, "PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(keep, msg(2, std::to_string(kBase + 1), "'only in the log'", 0, 0, 1).c_str(),
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  backup.add("ChatStorage.sqlite", "aa11", qm::test::read_file(live));
  backup.add("ChatStorage.sqlite-wal", "bb22",
             qm::test::read_file(phone / "ChatStorage.sqlite-wal"));
  backup.add("ChatStorage.sqlite-shm", "cc33",
             qm::test::read_file(phone / "ChatStorage.sqlite-shm"));
  sqlite3_close(keep);

  auto copy = wa_parser::copy_chat_storage(backup.root().string());
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  ASSERT_TRUE(copy->has_value());
  const fs::path folder = (*copy)->folder.path();
  EXPECT_TRUE(folder.filename().string().starts_with("quillmark_wa_parse_"));
  EXPECT_TRUE(fs::exists(folder / "ChatStorage.sqlite-wal"));
  WaParseArgs a;
  a.backup_root = backup.root().string();
  auto r = wa_parser::parse_copy(std::move(**copy), a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(pks(*r), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(fs::exists(folder));

  // No WhatsApp in the backup: nothing to copy, no error.
  Backup empty;
  auto none = wa_parser::copy_chat_storage(empty.root().string());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A link in place of the store is not followed, a FIFO is not waited on: the copy is
// refused at once, saying why.
TEST(WaChatStorageCopy, ALinkOrAFifoInPlaceOfTheStoreIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"link", [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); },
       "Copy ChatStorage.sqlite: it is a link, which is not followed"},
      {"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Copy ChatStorage.sqlite: it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backup backup;
    qm::test::TempDir outside;
    qm::test::write_file(outside / "secret.db", "not yours");
    exec_sql(
        backup.manifest(),
        std::string("INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('ab12', '") +
            kWaDomain + "', 'ChatStorage.sqlite', 1);");
    fs::create_directories(backup.root() / "ab");
    const fs::path store = backup.root() / "ab" / "ab12";
    c.plant(store, outside / "secret.db");
    auto answered = qm::test::answered_in_time(
        [&] { return wa_parser::copy_chat_storage(backup.root().string()); }, store);
    ASSERT_TRUE(answered);
    auto& copy = *answered;
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().kind(), error::Kind::Io);
    EXPECT_EQ(copy.error().message(), c.says);
  }
}

}  // namespace
}  // namespace qm::whatsapp
