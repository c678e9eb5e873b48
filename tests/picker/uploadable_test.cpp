#include "picker/uploadable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/cache_db.h"
#include "picker_fixture.h"

namespace qm::picker {
namespace {

using namespace test;

struct Uploadable : ::testing::Test {
  Backup b;
  std::filesystem::path sms = b.sms(kModernSms);

  db::Database open() {
    auto c = db::open_immutable(foreign(sms));
    EXPECT_TRUE(c);
    return std::move(c).value();
  }
};

TEST_F(Uploadable, NewestMessageThatASyncWouldSendPerChat) {
  const std::string fffc = "char(65532)";
  exec_sql(sms,
           // Chat 1: text, then a photo (U+FFFC only) whose file the backup holds.
           modern_msg(1, 1, "'text'", T0) + modern_msg(2, 1, fffc, T0 + 1) +
               attach(2, 1, "~/Library/SMS/Attachments/p.jpg", "image/jpeg") +
               // Chat 2: text, then a photo whose file is missing from the backup.
               modern_msg(3, 2, "'text'", T0) + modern_msg(4, 2, fffc, T0 + 1) +
               attach(4, 2, "~/Library/SMS/Attachments/gone.jpg", "image/jpeg") +
               // Chat 3: text, then blanks with a found photo (a candidate), then a
               // video, then an attachment message without text or body (never looked at).
               modern_msg(5, 3, "'text'", T0) + modern_msg(6, 3, "'   '", T0 + 1) +
               attach(6, 3, "~/Library/SMS/Attachments/q.jpg", "image/jpeg") +
               modern_msg(7, 3, fffc, T0 + 2) +
               attach(7, 4, "~/Library/SMS/Attachments/v.mov", "video/quicktime") +
               modern_msg(8, 3, "NULL", T0 + 3) +
               attach(8, 5, "~/Library/SMS/Attachments/r.jpg", "image/jpeg") +
               // Chat 4: only reactions.
               modern_msg(9, 4, "'liked'", T0, ", associated_message_type", ", 2000") +
               // Chat 5: the newest message is already uploaded.
               modern_msg(10, 5, "'older'", T0) + modern_msg(11, 5, "'uploaded'", T0 + 1));
  b.put("MediaDomain", "Library/SMS/Attachments/p.jpg", "aa01");
  b.put("MediaDomain", "Library/SMS/Attachments/gone.jpg", "aa02", "x", false);
  b.put("MediaDomain", "Library/SMS/Attachments/q.jpg", "aa03");
  b.put("MediaDomain", "Library/SMS/Attachments/v.mov", "aa04");
  b.put("MediaDomain", "Library/SMS/Attachments/r.jpg", "aa05");

  qm::test::ScopedEnv cfg("XDG_CONFIG_HOME", (b.dir.path() / "cfg").string());
  auto ledger = upload::GuidLedger::open(*db::cache_db_path(), "u1");
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->record({{"g11", "backup", 11, 0, 0}}));
  ASSERT_TRUE(upload::GuidLedger::open(*db::cache_db_path(), "someone-else")
                  ->record({{"g10", "backup", 10, 0, 0}}));

  auto conn = open();
  stage_uploaded_guids(conn, &*ledger);
  auto max = uploadable_max_rowids(conn, b.root_text());
  ASSERT_TRUE(max);
  const std::unordered_map<std::int64_t, std::int64_t> want{{1, 2}, {2, 3}, {3, 6}, {5, 10}};
  EXPECT_EQ(*max, want);
}

TEST_F(Uploadable, WithoutALedgerEverythingCountsAndTheMacNeedsNoFile) {
  exec_sql(sms, modern_msg(1, 1, "'text'", T0) + modern_msg(2, 1, "char(65532)", T0 + 1) +
                    attach(2, 1, "~/Library/Messages/Attachments/p.jpg", "image/jpeg"));
  auto conn = open();
  stage_uploaded_guids(conn, nullptr);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM qm_uploaded")->value_or(-1), 0);
  EXPECT_EQ(uploadable_max_rowids(conn, b.root_text())->at(1), 1);  // not in the backup
  EXPECT_EQ(uploadable_max_rowids(conn, kMacMessagesRoot)->at(1), 2);
}

// Only a file a sync would send makes its message uploadable: a link to a file outside
// the backup does not.
TEST_F(Uploadable, OnlyAFileASyncWouldSendCounts) {
  exec_sql(sms, modern_msg(1, 1, "'text'", T0) + modern_msg(2, 1, "char(65532)", T0 + 1) +
                    attach(2, 1, "~/Library/SMS/Attachments/p.jpg", "image/jpeg"));
  qm::test::write_file(b.dir / "outside.jpg", "not the phone's");
  const auto blob = b.put("MediaDomain", "Library/SMS/Attachments/p.jpg", "cc01", "", false);
  std::filesystem::create_directories(blob.parent_path());
  std::filesystem::create_symlink(b.dir / "outside.jpg", blob);
  auto conn = open();
  stage_uploaded_guids(conn, nullptr);
  EXPECT_EQ(uploadable_max_rowids(conn, b.root_text())->at(1), 1);
  std::filesystem::remove(blob);
  qm::test::write_file(blob, "the phone's photo");
  EXPECT_EQ(uploadable_max_rowids(conn, b.root_text())->at(1), 2);
}

TEST_F(Uploadable, AFailingManifestLookupLosesTheWholeTable) {
  exec_sql(sms, modern_msg(1, 1, "'text'", T0) + modern_msg(2, 2, "char(65532)", T0) +
                    attach(2, 1, "~/Library/SMS/Attachments/p.jpg", "image/jpeg"));
  exec_sql(b.manifest(), "DROP TABLE Files");
  auto conn = open();
  stage_uploaded_guids(conn, nullptr);
  EXPECT_FALSE(uploadable_max_rowids(conn, b.root_text()).has_value());
}

TEST_F(Uploadable, WithoutTheStagedTableThereIsNoTable) {
  exec_sql(sms, modern_msg(1, 1, "'text'", T0));
  auto conn = open();
  EXPECT_FALSE(uploadable_max_rowids(conn, b.root_text()).has_value());
}

int trace_in_lists(unsigned, void* ctx, void* p, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  std::string s = sql ? sql : "";
  if (s.find("maj.message_id IN (") != std::string::npos) {
    static_cast<std::vector<long>*>(ctx)->push_back(std::count(s.begin(), s.end(), '?'));
  }
  return 0;
}

TEST_F(Uploadable, CandidatesAreLookedUpInListsOfAtMost500) {
  std::string sql = "BEGIN;";
  for (int i = 1; i <= 1200; ++i) {
    sql += modern_msg(i, 1, "char(65532)", T0 + i) +
           attach(i, i, "~/Library/SMS/Attachments/" + std::to_string(i) + ".jpg", "image/jpeg");
  }
  sql += "COMMIT;";
  exec_sql(sms, sql);
  b.put("MediaDomain", "Library/SMS/Attachments/7.jpg", "bb07");  // only an old one is found
  auto conn = open();
  stage_uploaded_guids(conn, nullptr);
  std::vector<long> sizes;
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, trace_in_lists, &sizes);
  auto max = uploadable_max_rowids(conn, b.root_text());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->at(1), 7);
  EXPECT_EQ(sizes, (std::vector<long>{500, 500, 200}));
}

}  // namespace
}  // namespace qm::picker
