#include "picker/wa_chats.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/time.h"
#include "whatsapp/wa_fixture.h"

namespace qm::picker {
namespace {

namespace fs = std::filesystem;
using whatsapp::test::exec_sql;
using whatsapp::test::kBase;
using whatsapp::test::msg;

std::string wl_at(double apple) {
  return std::to_string(apple);
}
std::string wl_iso(std::int64_t apple) {
  return *platform::format_unix_seconds_rfc3339(apple + platform::kAppleEpochUnixSeconds);
}
platform::UtcTime wl_utc(std::int64_t apple) {
  return platform::UtcTime(std::chrono::seconds(apple + platform::kAppleEpochUnixSeconds));
}
std::string wl_media(int pk, const std::string& path, const std::string& title = "NULL") {
  return "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZTITLE) VALUES (" + std::to_string(pk) +
         ", '" + path + "', " + title + ");";
}
std::string wl_session(int pk, int type, const std::string& jid, const std::string& partner,
                       const std::string& contact_id = "NULL") {
  return "INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, "
         "ZCONTACTIDENTIFIER) VALUES (" +
         std::to_string(pk) + ", " + std::to_string(type) + ", '" + jid + "', " + partner + ", " +
         contact_id + ");";
}
std::string wl_member(int session, const std::string& jid, const std::string& contact,
                      const std::string& first, const std::string& active) {
  return "INSERT INTO ZWAGROUPMEMBER (ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME, "
         "ZISACTIVE) VALUES (" +
         std::to_string(session) + ", '" + jid + "', " + contact + ", " + first + ", " + active +
         ");";
}

// Individual chats (one named by a privacy id), two groups, a status broadcast and a
// chat without messages; every message kind the listing tells apart.
struct WaListing : ::testing::Test {
  qm::test::TempDir dir;
  fs::path db = dir.path() / "ChatStorage.sqlite";
  platform::CancellationToken token;

  void SetUp() override {
    exec_sql(db, whatsapp::test::chat_storage_schema());
    exec_sql(
        db, wl_session(1, 0, "111@s.whatsapp.net", "'Alice'") +
                wl_session(2, 0, "222@s.whatsapp.net", "NULL") +
                wl_session(3, 0, "333@s.whatsapp.net", "'   '") +
                wl_session(4, 1, "g1@g.us", "'Family'") +
                wl_session(5, 0, "900@lid", "'+4 44'", "'444@s.whatsapp.net'") +
                wl_session(6, 2, "status@broadcast", "'Status'") +
                wl_session(7, 0, "777@s.whatsapp.net", "'Quiet'") +
                wl_session(8, 1, "g2@g.us", "NULL") +
                // Chat 1: text, picture, captioned picture, a video (never), a voice note,
                // a link preview, blank text and a PDF (never).
                msg(1, wl_at(kBase + 10), "'hi'", 0, 0, 1) + wl_media(1, "Media/a.jpg") +
                msg(2, wl_at(kBase + 20), "NULL", 1, 0, 1, "1") +
                wl_media(2, "Media/b.jpg", "'cap'") +
                msg(3, wl_at(kBase + 30), "NULL", 1, 0, 1, "2") + wl_media(3, "Media/c.MOV") +
                msg(4, wl_at(kBase + 40), "'clip'", 1, 0, 1, "3") + wl_media(4, "Media/v.opus") +
                msg(5, wl_at(kBase + 50), "NULL", 3, 0, 1, "4") +
                msg(6, wl_at(kBase + 60), "'see https://x.example'", 7, 0, 1) +
                msg(7, wl_at(kBase + 70), "'   '", 0, 0, 1) + wl_media(5, "Media/d.pdf") +
                msg(8, wl_at(kBase + 80), "NULL", 8, 0, 1, "5") +
                // Chat 2: one message at 2001-01-01T00:00:00Z exactly.
                msg(9, "0", "'zero'", 0, 0, 2) + msg(10, wl_at(kBase + 100.5), "'later'", 0, 0, 2) +
                // Chat 3: around a window's edges.
                msg(11, wl_at(kBase + 29.5), "'just before'", 0, 0, 3) +
                msg(12, wl_at(kBase + 60.75), "'last second'", 0, 0, 3) +
                msg(13, wl_at(kBase + 200), "'late'", 0, 0, 3) +
                msg(14, wl_at(kBase + 300), "'group'", 0, 0, 4) +
                msg(15, wl_at(kBase + 400), "'status'", 0, 0, 6) +
                // Members of group 4, then group 8.
                wl_member(4, "111@s.whatsapp.net", "'Ally'", "NULL", "1") +
                wl_member(4, "900@lid", "NULL", "NULL", "1") +
                wl_member(4, "555@s.whatsapp.net", "'Gone'", "NULL", "0") +
                wl_member(4, "666@s.whatsapp.net", "'abc='", "'Fern'", "NULL") +
                wl_member(4, "status@broadcast", "'Not a person'", "NULL", "1") +
                wl_member(4, "222@s.whatsapp.net", "NULL", "NULL", "1") +
                wl_member(8, "111@s.whatsapp.net", "NULL", "NULL", "1") +
                "INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES ('444@s.whatsapp.net', "
                "'Dee'), ('111@s.whatsapp.net', '  ');");
  }
  std::vector<ChatSummary> list(bool names_only, std::int64_t from = 0, std::int64_t to = 0) {
    auto r = list_whatsapp_chats(foreign(db), from, to, token, names_only);
    EXPECT_TRUE(r) << r.error().fmt();
    return r ? *r : std::vector<ChatSummary>{};
  }
};

TEST_F(WaListing, FullListingCountsWhatASyncSendsAndNamesEveryone) {
  const auto chats = list(false);
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"111@s.whatsapp.net", "222@s.whatsapp.net",
                                           "333@s.whatsapp.net", "g1@g.us", "900@lid",
                                           "777@s.whatsapp.net", "g2@g.us"}));
  ASSERT_EQ(chats.size(), 7u);
  const ChatSummary& alice = chats[0];
  EXPECT_EQ(alice.display_name, "Alice");
  EXPECT_EQ(alice.identifier, "111@s.whatsapp.net");
  // Text, captioned picture and link preview; pictures and the voice note as media.
  EXPECT_EQ(alice.message_count, 3);
  EXPECT_EQ(alice.media_count, 3);
  EXPECT_EQ(alice.first_activity, wl_iso(kBase + 10));
  EXPECT_EQ(alice.last_activity, wl_iso(kBase + 60));
  EXPECT_EQ(alice.window_first_activity, wl_iso(kBase + 10));
  EXPECT_FALSE(alice.is_group);
  EXPECT_FALSE(alice.last_message_id.has_value());
  EXPECT_TRUE(alice.members.empty());

  EXPECT_EQ(chats[1].display_name, "222");
  EXPECT_FALSE(chats[1].first_activity.has_value()) << "a date of exactly 0 is no date";
  EXPECT_EQ(chats[1].last_activity, wl_iso(kBase + 100));
  EXPECT_EQ(chats[2].display_name, "   ");

  const ChatSummary& family = chats[3];
  EXPECT_TRUE(family.is_group);
  EXPECT_EQ(family.display_name, "Family");
  EXPECT_EQ(family.members, (std::vector<ChatMember>{{"Ally", "111@s.whatsapp.net"},
                                                     {"Dee", "444@s.whatsapp.net"},
                                                     {"Fern", "666@s.whatsapp.net"},
                                                     {std::nullopt, "222@s.whatsapp.net"}}));
  EXPECT_EQ(chats[4].display_name, "+4 44");
  EXPECT_EQ(chats[5].message_count, 0);
  EXPECT_FALSE(chats[5].last_activity.has_value());
  EXPECT_EQ(chats[6].display_name, "g2");
  EXPECT_EQ(chats[6].members, (std::vector<ChatMember>{{"Alice", "111@s.whatsapp.net"}}));
}

// A chat, member or push name holding a byte that is not UTF-8 is listed with the byte
// replaced, as the run sends it; its chat and member are not dropped from the chooser.
TEST_F(WaListing, NamesThatAreNotUtf8AreListedWithTheByteReplaced) {
  const std::string e9 = "CAST(X'E9' AS TEXT)";
  exec_sql(db, "UPDATE ZWACHATSESSION SET ZPARTNERNAME = 'Alic' || " + e9 +
                   " WHERE Z_PK = 1; UPDATE ZWAGROUPMEMBER SET ZCONTACTNAME = 'Fern' || " + e9 +
                   " WHERE ZMEMBERJID = '666@s.whatsapp.net'; UPDATE ZWAPROFILEPUSHNAME SET "
                   "ZPUSHNAME = 'Dee' || " +
                   e9 + " WHERE ZJID = '444@s.whatsapp.net';");
  const std::string bad = "\xEF\xBF\xBD";
  for (const bool names_only : {false, true}) {
    std::map<std::string, ChatSummary> by_id;
    for (auto& c : list(names_only)) by_id[c.chat_id] = std::move(c);
    ASSERT_TRUE(by_id.count("111@s.whatsapp.net") && by_id.count("g1@g.us")) << names_only;
    EXPECT_EQ(by_id["111@s.whatsapp.net"].display_name, "Alic" + bad);
    EXPECT_EQ(by_id["g1@g.us"].members,
              (std::vector<ChatMember>{{"Ally", "111@s.whatsapp.net"},
                                       {"Dee" + bad, "444@s.whatsapp.net"},
                                       {"Fern" + bad, "666@s.whatsapp.net"},
                                       {std::nullopt, "222@s.whatsapp.net"}}))
        << names_only;
  }
}

TEST_F(WaListing, WindowKeepsItsWholeLastSecondAndNotTheFractionBeforeItsStart) {
  const WindowBinds w = window_binds(wl_utc(kBase + 30), wl_utc(kBase + 61));
  ASSERT_EQ(w.wa_from_s, kBase + 30);
  ASSERT_EQ(w.wa_to_s, kBase + 60);
  const auto chats = list(false, w.wa_from_s, w.wa_to_s);
  ASSERT_EQ(chats.size(), 7u);
  EXPECT_EQ(chats[0].message_count, 2);
  EXPECT_EQ(chats[0].media_count, 2);
  EXPECT_EQ(chats[0].window_first_activity, wl_iso(kBase + 30));
  EXPECT_EQ(chats[0].first_activity, wl_iso(kBase + 10)) << "the span ignores the window";
  EXPECT_EQ(chats[2].message_count, 1);
  EXPECT_EQ(chats[2].window_first_activity, wl_iso(kBase + 60));
  EXPECT_EQ(chats[1].message_count, 0);

  const auto names = list(true, w.wa_from_s, w.wa_to_s);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].chat_id, "111@s.whatsapp.net");
  EXPECT_EQ(names[0].last_activity, wl_iso(kBase + 80)) << "latest of any kind, any date";
  EXPECT_EQ(names[0].message_count, 0);
  EXPECT_FALSE(names[0].first_activity.has_value());
  EXPECT_EQ(names[1].chat_id, "333@s.whatsapp.net");
  EXPECT_EQ(names[1].last_activity, wl_iso(kBase + 200));
}

TEST_F(WaListing, MissingTablesFailOrDegradeAsEachStatementNeeds) {
  struct Case {
    const char* drop;
    bool names_only;
    const char* error;  // null: the listing succeeds
  };
  const Case cases[] = {
      {"ZWAGROUPMEMBER", false, "list_whatsapp_chats: members prepare"},
      {"ZWAMEDIAITEM", false, "list_whatsapp_chats: msg counts prepare"},
      {"ZWAMEDIAITEM", true, nullptr},
      {"ZWAPROFILEPUSHNAME", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drop) + (c.names_only ? " names" : " full"));
    qm::test::TempDir tmp;
    const fs::path copy = tmp.path() / "ChatStorage.sqlite";
    fs::copy_file(db, copy);
    exec_sql(copy, std::string("DROP TABLE ") + c.drop);
    auto r = list_whatsapp_chats(foreign(copy), 0, 0, token, c.names_only);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_FALSE(r->empty());
  }
  // Without push names the privacy-id member falls back to the chat's own name.
  exec_sql(db, "DROP TABLE ZWAPROFILEPUSHNAME");
  const auto chats = list(false);
  ASSERT_EQ(chats.size(), 7u);
  EXPECT_EQ(chats[3].members[1], (ChatMember{"+4 44", "444@s.whatsapp.net"}));
}

// No database: nothing to list. One that is there but is no database at all: an
// error naming it (the person is told, not shown no chats). One whose statements fail:
// an empty, partial answer.
TEST(WaListingSide, NoDatabaseIsEmptyADamagedOneIsNamedAndAFailingOneIsPartial) {
  whatsapp::test::Backup without;
  std::atomic<bool> partial{false};
  platform::CancellationToken token;
  auto none = whatsapp_listing_side(without.root().string(), {}, token, false, partial);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(partial);

  whatsapp::test::Backup damaged;
  damaged.add("ChatStorage.sqlite", "c0ffee", "this is not a database");
  auto refused = whatsapp_listing_side(damaged.root().string(), {}, token, false, partial);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("ChatStorage.sqlite"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("damaged or unreadable"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(partial);

  whatsapp::test::Backup failing;
  const fs::path db = failing.add("ChatStorage.sqlite", "c0ffee", "");
  parse::test::exec_sql(db, "CREATE TABLE other (x)");
  auto empty = whatsapp_listing_side(failing.root().string(), {}, token, false, partial);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(partial);
}

}  // namespace
}  // namespace qm::picker
