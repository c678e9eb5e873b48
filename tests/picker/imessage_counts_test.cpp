#include "picker/imessage_counts.h"

#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "logging/log.h"
#include "picker/imessage_sql.h"
#include "picker_fixture.h"

namespace qm::picker {
namespace {

using namespace test;

// Rows 1..900 in chat 1, each with text; 10 extra rows with edge content.
struct Counts : ::testing::Test {
  Backup b;
  std::filesystem::path sms = b.sms(kModernSms);

  void SetUp() override {
    exec_sql(
        sms,
        "INSERT INTO chat VALUES (1, 'a', NULL, 45), (2, 'b', NULL, 45);"
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
        "INSERT INTO message (ROWID, guid, text, date) SELECT i, 'g' || i, 'm' || i, i FROM n; "
        "INSERT INTO chat_message_join (chat_id, message_id) SELECT 1, ROWID FROM message; "
        "COMMIT;");
  }
};

TEST_F(Counts, NewCountsFollowTheEffectiveAnchor) {
  struct Case {
    std::int64_t server;
    std::int64_t want_new;
  };
  for (const Case c : {Case{0, 900}, Case{500, 400}, Case{900, 0}, Case{901, 900}}) {
    auto r = count_imessage_rows(foreign(sms), c.server, std::nullopt);
    ASSERT_TRUE(r) << c.server;
    EXPECT_EQ(r->messages_total, 900) << c.server;
    EXPECT_EQ(r->messages_new, c.want_new) << c.server;
  }
}

TEST_F(Counts, WhatCountsAsAMessageAndAsMedia) {
  exec_sql(
      sms,
      modern_msg(901, 2, "' ' || char(65532) || ' '", T0) +  // blank: nowhere
          modern_msg(902, 2, "NULL", T0, ", attributedBody", ", x'01'") +
          attach(902, 1, "~/Library/SMS/Attachments/a.jpg", "image/jpeg") +  // media only
          modern_msg(903, 2, "NULL", T0, ", attributedBody", ", x'01'") +  // body alone: a message
          modern_msg(904, 2, "'v'", T0) +
          attach(904, 2, "~/Library/SMS/Attachments/v.mov", "video/mp4") +
          modern_msg(905, 2, "'r'", T0, ", item_type", ", 1") +
          attach(905, 3, "~/Library/SMS/Attachments/b.jpg", "image/jpeg") +
          // Deleted on the phone: kept apart, never uploaded.
          "INSERT INTO message (ROWID, guid, text, date) VALUES (906, 'g906', 'deleted', 1);"
          "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER, "
          "delete_date INTEGER);"
          "INSERT INTO chat_recoverable_message_join VALUES (2, 906, 5);");
  auto r = count_imessage_rows(foreign(sms), 0, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages_total, 900 + 2);  // 903 and 904
  EXPECT_EQ(r->media_total, 1);
  EXPECT_EQ(r->media_new, 1);
}

TEST_F(Counts, MediaCountOnlyWhenTheBackupHoldsTheFile) {
  exec_sql(sms, modern_msg(901, 2, "'p'", T0) +
                    attach(901, 1, "~/Library/SMS/Attachments/here.jpg", "image/jpeg") +
                    modern_msg(902, 2, "'p'", T0) +
                    attach(902, 2, "/var/mobile/Library/SMS/Attachments/here.jpg", "image/jpeg") +
                    modern_msg(903, 2, "'p'", T0) +
                    attach(903, 3, "~/Library/SMS/Attachments/unlisted.jpg", "image/jpeg") +
                    modern_msg(904, 2, "'p'", T0) +
                    attach(904, 4, "~/Library/SMS/Attachments/gone.jpg", "image/jpeg") +
                    modern_msg(905, 2, "'p'", T0) +
                    attach(905, 5, "~/Library/SMS/Attachments/link.jpg", "image/jpeg"));
  b.put("MediaDomain", "Library/SMS/Attachments/here.jpg", "cc01");
  b.put("MediaDomain", "Library/SMS/Attachments/gone.jpg", "cc02", "", false);
  // A link to a file outside the backup: a sync would not send it, so it is not counted.
  qm::test::write_file(b.dir / "outside.jpg", "not the phone's");
  const auto link = b.put("MediaDomain", "Library/SMS/Attachments/link.jpg", "cc03", "", false);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(b.dir / "outside.jpg", link);
  auto r = count_imessage_rows(foreign(sms), 0, b.root_text());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->media_total, 2);  // two attachments of one file, each counted
  EXPECT_EQ(count_imessage_rows(foreign(sms), 0, std::nullopt)->media_total, 5);
  exec_sql(b.manifest(), "DROP TABLE Files");
  r = count_imessage_rows(foreign(sms), 0, b.root_text());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->media_total, 0);
  EXPECT_EQ(r->messages_total, 905);
}

TEST(ImessageCountsSchema, NeitherTableGivesNoResultAndLegacyCounts) {
  Backup b;
  auto none = b.sms("CREATE TABLE other (x);");
  EXPECT_FALSE(count_imessage_rows(foreign(none), 0, std::nullopt).has_value());

  Backup l;
  auto legacy = l.sms(parse::test::kLegacySchema);
  exec_sql(legacy,
           "INSERT INTO ZMESSAGE (ZROWID, ZTEXT) VALUES (1, 'a'), (2, ' '), (3, 'c');"
           "INSERT INTO ZATTACHMENT VALUES (1, 'x.AMR', NULL, 0, NULL);"
           "INSERT INTO ZMESSAGEATTACHMENTJOIN VALUES (3, 1);");
  auto r = count_imessage_rows(foreign(legacy), 2, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ImessageCounts{2, 1, 1, 1}));
}

TEST_F(Counts, AStatementOfAnotherShapeIsCountedWithoutFiles) {
  auto conn = std::move(db::open_immutable(foreign(sms))).value();
  logging::Capture cap;
  EXPECT_EQ(count_resolvable_attachments(conn, "SELECT COUNT(*) FROM message WHERE ROWID > ?1",
                                         {899}, b.root_text()),
            1);
  EXPECT_EQ(
      cap.find("attachment count query has an unexpected shape — counting without file resolution")
          .size(),
      1u);
  // A parameter count that does not match the statement gives no count.
  EXPECT_FALSE(
      count_resolvable_attachments(conn, im_sql::count_media_modern(false), {0}, b.root_text())
          .has_value());
}

struct NewByChat : Counts {
  void SetUp() override {
    Counts::SetUp();
    exec_sql(sms,
             "INSERT INTO chat VALUES (3, 'c', NULL, 45);"
             // Message 10 is in chats a and c; an image in chat b.
             "INSERT INTO chat_message_join (chat_id, message_id) VALUES (3, 10);" +
                 modern_msg(901, 2, "'img'", T0) +
                 attach(901, 1, "~/Library/SMS/Attachments/i.jpg", "image/jpeg") +
                 modern_msg(902, 2, "'img2'", T0) +
                 attach(902, 2, "~/Library/SMS/Attachments/j.jpg", "image/jpeg") +
                 modern_msg(903, 2, "'snd'", T0 + 7) +
                 attach(903, 3, "~/Library/SMS/Attachments/k.m4a", "audio/mp4"));
    b.put("MediaDomain", "Library/SMS/Attachments/i.jpg", "dd01");
  }
};

TEST_F(NewByChat, CursorsPerChatLaterPairWinsAndAMessageCountsOnce) {
  struct Case {
    const char* name;
    ImessageCutoffs cutoffs;
    std::int64_t messages, media;
  };
  const Case cases[] = {
      {"no cursors", {}, 903, 1},
      {"chat a done, b new", {{"a", 900}}, 3 + 1, 1},  // message 10 is still new in chat c
      {"a and c done", {{"a", 900}, {"c", 10}}, 3, 1},
      {"the later pair of a chat applies", {{"a", 900}, {"c", 10}, {"a", 899}}, 4, 1},
      {"everything held", {{"a", 900}, {"b", 903}, {"c", 10}}, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = count_imessage_new_by_chat(foreign(sms), c.cutoffs, b.root_text(), nullptr);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->first, c.messages) << c.name;
    EXPECT_EQ(r->second, c.media) << c.name;
  }
}

TEST_F(NewByChat, TheLedgerHidesUploadedMessagesInTheModernSchemaOnly) {
  qm::test::ScopedEnv cfg("XDG_CONFIG_HOME", (b.dir.path() / "cfg").string());
  auto ledger = upload::GuidLedger::open(*db::cache_db_path(), "u1");
  ASSERT_TRUE(ledger->record({{"g901", "backup", 901, 1, 1}, {"g5", "backup", 5, 0, 0}}));
  auto r = count_imessage_new_by_chat(foreign(sms), {}, b.root_text(), &*ledger);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 901);
  EXPECT_EQ(r->second, 0);

  Backup l;
  auto legacy = l.sms(parse::test::kLegacySchema);
  exec_sql(legacy,
           "INSERT INTO ZCHAT VALUES (1, 'a', NULL, 45); INSERT INTO ZMESSAGE (ZROWID, ZTEXT) "
           "VALUES (5, 'x');"
           "INSERT INTO ZCHATMESSAGEJOIN VALUES (1, 5);");
  EXPECT_EQ(count_imessage_new_by_chat(foreign(legacy), {}, l.root_text(), &*ledger)->first, 1);
}

TEST_F(NewByChat, TimesOfNewImageMessages) {
  auto times = imessage_new_attachment_times(foreign(sms), {});
  EXPECT_EQ(times,
            (std::vector<std::int64_t>{T0}));  // one date for both images; audio is no picture
  EXPECT_TRUE(imessage_new_attachment_times(foreign(sms), {{"b", 903}}).empty());
}

}  // namespace
}  // namespace qm::picker
