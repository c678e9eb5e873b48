#include "picker/imessage_chats.h"

#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "picker/uploadable.h"
#include "picker_fixture.h"

namespace qm::picker {
namespace {

using namespace test;

const ChatSummary* find_chat(const std::vector<ChatSummary>& v, const std::string& id) {
  for (const auto& c : v)
    if (c.chat_id == id) return &c;
  return nullptr;
}

struct ModernListing : ::testing::Test {
  Backup b;
  std::filesystem::path sms = b.sms(kModernSms);
  platform::CancellationToken token;

  void SetUp() override {
    exec_sql(sms, R"(
      INSERT INTO handle VALUES (1, '+15550001'), (2, '+15550002'), (3, 'c@x.test'), (4, '+15550004'), (5, '+15550005');
      INSERT INTO chat VALUES (1, '+15550001', 'Ignored', 45), (2, 'grp5', '', 43), (3, 'grp3', NULL, 43),
        (4, '+15550001', NULL, 45), (5, 'lonely', 'Also ignored', 45), (6, 'grp3', NULL, 43), (7, 'team', 'Team', 43);
      INSERT INTO chat_handle_join VALUES (1, 1), (2, 1), (2, 2), (2, 3), (2, 4), (2, 5), (3, 1), (3, 2), (3, 3),
        (4, 1), (6, 3), (6, 4), (7, 1), (7, 2);
    )");
    const std::string fffc = "' ' || char(65532) || '  '";
    exec_sql(sms,
             modern_msg(1, 1, "'hi'", T0) + modern_msg(2, 1, fffc, T0 + 10) +
                 modern_msg(3, 1, "NULL", T0 + 20, ", attributedBody", ", x'00'") +
                 attach(3, 1, "~/Library/SMS/Attachments/a1.jpg", "image/jpeg") +
                 modern_msg(4, 1, "'video'", T0 + 30) +
                 attach(4, 2, "~/Library/SMS/Attachments/v.mov", "video/quicktime") +
                 modern_msg(5, 1, "NULL", T0 + 40) +
                 attach(5, 3, "~/Library/SMS/Attachments/IMG.HEIC", "application/octet-stream") +
                 modern_msg(6, 4, "'twin'", T0 - 100) + modern_msg(7, 2, "'first, undated'", 0) +
                 modern_msg(8, 2, "'later'", T0) + modern_msg(9, 3, "'x'", T0 + 5) +
                 modern_msg(10, 6, "'y'", T0 + 6) +
                 modern_msg(11, 1, "'tapback'", T0 + 50, ", associated_message_type", ", 2000") +
                 modern_msg(12, 5, "'doc'", T0 + 60) +
                 attach(12, 4, "~/Library/SMS/Attachments/d.pdf", "application/pdf"));
  }
};

TEST_F(ModernListing, NamesCountsDatesMembersAndFoldedTwins) {
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), {}, nullptr, token, false);
  ASSERT_TRUE(listed) << listed.error().fmt();
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"+15550001", "grp5", "grp3", "lonely", "team"}));

  struct Want {
    const char* id;
    const char* name;
    std::int64_t messages, media;
    bool group;
    std::optional<std::string> first, last;
    std::size_t members;
  };
  const Want wants[] = {
      // Twin rows fold: 2 + 1 countable messages (the blank, the body-with-attachment and
      // the tapback are not), the JPEG and the upper-case HEIC by name; the video counts nowhere.
      {"+15550001", "+15550001", 3, 2, false, iso(T0 - 100), iso(T0 + 40), 0},
      // The earliest countable message is dated 0: no first activity.
      {"grp5", "+15550001, +15550002, c@x.test +2 others", 2, 0, true, std::nullopt, iso(T0), 5},
      {"grp3", "+15550001, +15550002, c@x.test", 2, 0, true, iso(T0 + 5), iso(T0 + 6), 4},
      {"lonely", "lonely", 1, 0, false, iso(T0 + 60), iso(T0 + 60), 0},
      {"team", "Team", 0, 0, true, std::nullopt, std::nullopt, 2},
  };
  for (const Want& w : wants) {
    const ChatSummary* c = find_chat(*listed, w.id);
    ASSERT_NE(c, nullptr) << w.id;
    EXPECT_EQ(c->display_name, w.name) << w.id;
    EXPECT_EQ(c->identifier, w.id);
    EXPECT_EQ(c->message_count, w.messages) << w.id;
    EXPECT_EQ(c->media_count, w.media) << w.id;
    EXPECT_EQ(c->is_group, w.group) << w.id;
    EXPECT_EQ(c->first_activity, w.first) << w.id;
    EXPECT_EQ(c->window_first_activity, w.first) << w.id;
    EXPECT_EQ(c->last_activity, w.last) << w.id;
    EXPECT_EQ(c->members.size(), w.members) << w.id;
    EXPECT_TRUE(c->last_message_id.has_value()) << w.id;
  }
  // The folded group keeps its own members first, then the twin's new ones.
  const ChatSummary* g3 = find_chat(*listed, "grp3");
  EXPECT_EQ(g3->members.back().identifier, "+15550004");
  EXPECT_FALSE(g3->members.front().name.has_value());
}

TEST_F(ModernListing, WindowLimitsCountsButNotTheSpanOfActivity) {
  WindowBinds w = window_binds(platform::UtcTime(std::chrono::seconds(T0 + 1)), std::nullopt);
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), w, nullptr, token, false);
  ASSERT_TRUE(listed);
  const ChatSummary* c = find_chat(*listed, "+15550001");
  EXPECT_EQ(c->message_count, 1);  // only the one at T0 + 30
  EXPECT_EQ(c->media_count, 2);
  EXPECT_EQ(c->first_activity, iso(T0 - 100));
  EXPECT_EQ(c->window_first_activity, iso(T0 + 30));
}

TEST_F(ModernListing, NamesOnlyListsChatsActiveInTheWindowWithoutCounts) {
  WindowBinds w = window_binds(platform::UtcTime(std::chrono::seconds(T0 + 1)), std::nullopt);
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), w, nullptr, token, true);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& c : *listed) {
    ids.push_back(c.chat_id);
    EXPECT_EQ(c.message_count, 0);
    EXPECT_EQ(c.media_count, 0);
    EXPECT_FALSE(c.first_activity || c.window_first_activity || c.last_message_id) << c.chat_id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"+15550001", "grp3", "lonely"}));
  EXPECT_EQ(find_chat(*listed, "+15550001")->last_activity,
            iso(T0 + 50));  // every join row, tapback too
}

TEST_F(ModernListing, NamesOnlySkipsAJoinRowWithAnUnreadableDateButNotItsChat) {
  exec_sql(sms, "UPDATE chat_message_join SET message_date = 'garbled' WHERE message_id = 11;");
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), {}, nullptr, token, true);
  ASSERT_TRUE(listed);
  // The chat keeps its other messages: its latest is the one before the garbled row,
  // not its twin's older one.
  EXPECT_EQ(find_chat(*listed, "+15550001")->last_activity, iso(T0 + 40));
}

TEST_F(ModernListing, NamesOnlyFallsBackToTheFullListingWithoutJoinDates) {
  Backup other;
  auto db = other.sms(parse::test::kModernSchema);  // chat_message_join has no message_date
  exec_sql(db,
           "INSERT INTO chat VALUES (1, 'a', NULL, 45); INSERT INTO message (ROWID, guid, text, "
           "date) VALUES "
           "(1, 'g1', 'hi', 5); INSERT INTO chat_message_join VALUES (1, 1);");
  auto listed = list_imessage_chats(foreign(db), other.root_text(), {}, nullptr, token, true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].message_count, 1);
  EXPECT_TRUE((*listed)[0].last_message_id.has_value());
}

TEST(ImessageListing, AStoreOlderThanTheReactionColumnIsRefused) {
  Backup b;
  auto db = b.sms(parse::test::kPreReactionSchema);
  platform::CancellationToken token;
  auto listed = list_imessage_chats(foreign(db), b.root_text(), {}, nullptr, token, false);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("Unsupported Messages store"))
      << listed.error().message();
}

TEST(ImessageListing, NoKnownTableIsAnEmptyList) {
  Backup b;
  auto db = b.sms("CREATE TABLE other (x);");
  platform::CancellationToken token;
  auto listed = list_imessage_chats(foreign(db), b.root_text(), {}, nullptr, token, false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(ImessageListing, LegacySchemaCountsInSecondsAndNamesOnlyFillsEverything) {
  Backup b;
  auto db = b.sms(parse::test::kLegacySchema);
  const std::int64_t d = T0 - 978307200;
  exec_sql(db,
           "INSERT INTO ZHANDLE VALUES (1, '+15550001'), (2, 'b@x'), (3, 'c@x'), (4, 'd@x');"
           "INSERT INTO ZCHAT VALUES (1, 'grp', NULL, 43);"
           "INSERT INTO ZCHATHANDLEJOIN VALUES (1, 1), (1, 2), (1, 3), (1, 4);"
           "INSERT INTO ZMESSAGE (ZROWID, ZTEXT, ZDATE) VALUES (1, 'a', " +
               std::to_string(d) + "), (2, 'b', " + std::to_string(d + 10) + "), (3, NULL, " +
               std::to_string(d + 20) +
               ");"
               "INSERT INTO ZCHATMESSAGEJOIN VALUES (1, 1), (1, 2), (1, 3);"
               "INSERT INTO ZATTACHMENT VALUES (1, 'x.m4a', NULL, 0, NULL);"
               "INSERT INTO ZMESSAGEATTACHMENTJOIN VALUES (3, 1);");
  platform::CancellationToken token;
  for (bool names_only : {false, true}) {
    auto listed = list_imessage_chats(foreign(db), b.root_text(), {}, nullptr, token, names_only);
    ASSERT_TRUE(listed) << listed.error().fmt();
    ASSERT_EQ(listed->size(), 1u);
    const ChatSummary& c = (*listed)[0];
    EXPECT_EQ(c.display_name, "+15550001, b@x, c@x +1 others");
    EXPECT_EQ(c.message_count, 2);
    EXPECT_EQ(c.media_count, 1);
    EXPECT_EQ(c.first_activity, iso(T0));
    EXPECT_EQ(c.last_activity, iso(T0 + 20));
    EXPECT_EQ(c.last_message_id, 3);
  }
}

struct LedgerListing : ModernListing {
  qm::test::ScopedEnv cfg{"XDG_CONFIG_HOME", (b.dir.path() / "cfg").string()};
  std::string cache = *db::cache_db_path();
  upload::GuidLedger ledger = *upload::GuidLedger::open(cache, "user-1");

  void record(std::vector<upload::LedgerEntry> entries) { ASSERT_TRUE(ledger.record(entries)); }
};

TEST_F(LedgerListing, ChatWhollyUploadedHasLastMessageIdZeroOrTheMacOffset) {
  record({{"g9", "backup", 9, 0, 0}});
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), {}, &ledger, token, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(find_chat(*listed, "grp3")->last_message_id,
            10);  // the twin row's message is still new
  record({{"g10", "backup", 10, 0, 0}});
  listed = list_imessage_chats(foreign(sms), b.root_text(), {}, &ledger, token, false);
  EXPECT_EQ(find_chat(*listed, "grp3")->last_message_id, 0);
}

TEST_F(LedgerListing, MacUploadMissingAnAttachmentCountsAsMissingThenNotInBackup) {
  // Message 3 went up from the Mac with 0 of its 1 attachment; the backup has it.
  record({{"g3", "mac_messages", 3, 1, 0}});
  auto listed = list_imessage_chats(foreign(sms), b.root_text(), {}, &ledger, token, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(find_chat(*listed, "+15550001")->media_missing, 1);
  EXPECT_EQ(find_chat(*listed, "+15550001")->media_not_in_backup, 0);
  ASSERT_TRUE(ledger.mark_backup_seen({"g3"}));
  listed = list_imessage_chats(foreign(sms), b.root_text(), {}, &ledger, token, false);
  EXPECT_EQ(find_chat(*listed, "+15550001")->media_missing, 0);
  EXPECT_EQ(find_chat(*listed, "+15550001")->media_not_in_backup, 1);
}

TEST(MacListing, MissingFilesCountAndIdsCarryTheOffset) {
  qm::test::TempDir home;
  qm::test::ScopedEnv env("HOME", home.path().string());
  auto db = home.path() / "Library/Messages/chat.db";
  std::filesystem::create_directories(db.parent_path());
  exec_sql(db, kModernSms);
  qm::test::write_file(home.path() / "Library/Messages/Attachments/here.jpg", "j");
  const std::string fffc = "char(65532)";
  exec_sql(db,
           "INSERT INTO chat VALUES (1, 'a', NULL, 45);" + modern_msg(1, 1, fffc, T0) +
               attach(1, 1, "~/Library/Messages/Attachments/here.jpg", "image/jpeg") +
               modern_msg(2, 1, fffc, T0) +
               attach(2, 2, "~/Library/Messages/Attachments/gone.jpg", "image/jpeg") +
               modern_msg(3, 1, fffc, T0) +
               "INSERT INTO attachment (ROWID, filename, mime_type) VALUES (3, NULL, 'image/png');"
               "INSERT INTO message_attachment_join VALUES (3, 3);");
  // Files a sync would not read count as missing: a link to a file elsewhere, a name
  // climbing out of the attachments folder, an absolute name.
  qm::test::TempDir elsewhere;
  qm::test::write_file(elsewhere / "p.jpg", "not an attachment");
  qm::test::write_file(home.path() / "Library/Messages/outside.jpg", "not an attachment");
  std::filesystem::create_symlink(elsewhere / "p.jpg",
                                  home.path() / "Library/Messages/Attachments/link.jpg");
  exec_sql(db, modern_msg(4, 1, fffc, T0) +
                   attach(4, 4, "~/Library/Messages/Attachments/link.jpg", "image/jpeg") +
                   modern_msg(5, 1, fffc, T0) +
                   attach(5, 5, "~/Library/Messages/Attachments/../outside.jpg", "image/jpeg") +
                   modern_msg(6, 1, fffc, T0) +
                   attach(6, 6, (elsewhere / "p.jpg").string(), "image/jpeg"));
  platform::CancellationToken token;
  auto listed = list_imessage_chats(foreign(db), kMacMessagesRoot, {}, nullptr, token, false);
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1u);
  // The absent file, the attachment without a name and the three a sync would not read.
  EXPECT_EQ((*listed)[0].media_missing, 5);
  EXPECT_EQ((*listed)[0].media_count, 6);
  // No message has content; every attachment counts on the Mac without a file check,
  // and the newest such message (6) is uploadable.
  EXPECT_EQ((*listed)[0].last_message_id, 1'000'000'006);
}

TEST(GroupName, UpToThreeNamesThenOthers) {
  EXPECT_EQ(group_name_from_members({"A"}), "A");
  EXPECT_EQ(group_name_from_members({"A", "B", "C"}), "A, B, C");
  EXPECT_EQ(group_name_from_members({"A", "B", "C", "D", "E"}), "A, B, C +2 others");
}

}  // namespace
}  // namespace qm::picker
