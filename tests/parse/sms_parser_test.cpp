#include "parse/sms_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "logging/log.h"
#include "parse/fixtures.h"
#include "parse/sms_diagnostics.h"
#include "parse/sms_rows.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using test::exec_blob;
using test::exec_sql;
using test::field_text;
using test::modern_date;

std::int64_t unix_of(std::chrono::sys_seconds t) {
  return t.time_since_epoch().count();
}

struct Db {
  qm::test::TempDir dir;
  fs::path path = dir / "sms.db";
  explicit Db(const char* schema) { exec_sql(path, schema); }
  void sql(const std::string& s) { exec_sql(path, s); }
  Result<ParseResult> parse(const ParseOptions& o = {}) { return parse_from(nullptr, path, o); }
};

const MessageDto* find(const std::vector<MessageDto>& v, std::int64_t rowid) {
  for (const auto& m : v) {
    if (m.rowid == rowid) return &m;
  }
  return nullptr;
}

TEST(SmsParser, SchemaDetection) {
  struct Case {
    std::string sql;
    std::optional<SchemaType> want;
  };
  const Case cases[] = {
      {test::kModernSchema, SchemaType::Modern},
      {test::kLegacySchema, SchemaType::Legacy},
      {std::string(test::kLegacySchema) + "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, x);",
       SchemaType::Modern},
      {"CREATE TABLE messages (x); CREATE TABLE zmessage_other (y);", std::nullopt},
  };
  for (const auto& c : cases) {
    qm::test::TempDir dir;
    exec_sql(dir / "db", c.sql);
    auto db = open_messages_db(dir / "db");
    ASSERT_TRUE(db);
    auto s = detect_schema(*db);
    if (c.want) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, *c.want);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "sms.db: no known message table found");
      EXPECT_EQ(s.error().kind(), error::Kind::Parse);
    }
  }
}

// A store older than the reaction column (a 2015 Mac store, or a phone's sms.db of that
// age) is refused as a whole with what it lacks, as an old Photos library is.
TEST(SmsParser, AStoreOlderThanTheColumnsReadIsRefusedAsUnsupported) {
  struct Case {
    const char* name;
    std::string sql;
    std::string missing;
  };
  auto without = [](std::string schema, const std::string& column) {
    const auto at = schema.find(column);
    // The column and the separator before it.
    schema.erase(schema.rfind(',', at), at + column.size() - schema.rfind(',', at));
    return schema;
  };
  const Case cases[] = {
      {"current shape", without(test::kModernSchema, "associated_message_type INTEGER DEFAULT 0"),
       "message table of chat.db is missing [\"associated_message_type\"]"},
      {"older shape", without(test::kLegacySchema, "ZASSOCIATEDMESSAGETYPE INTEGER DEFAULT 0"),
       "ZMESSAGE table of chat.db is missing [\"ZASSOCIATEDMESSAGETYPE\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(c.sql.c_str());
    auto r = db.parse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Parse);
    EXPECT_TRUE(r.error().message().starts_with("Unsupported Messages store: the " + c.missing))
        << r.error().message();
  }
  Db complete(test::kModernSchema);
  EXPECT_TRUE(complete.parse());
}

TEST(SmsParser, OpenFailureNamesSmsDb) {
  qm::test::TempDir dir;
  auto r = parse_from(nullptr, dir / "missing.db", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Cannot open sms.db: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

TEST(SmsParser, HandlesAndChats) {
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO handle VALUES (1,'+15551234567'),(2,NULL),(3,'a@b.c');"
      "INSERT INTO chat VALUES (10,'chat10','Family',43),(11,'chat11',NULL,NULL),(12,NULL,'x',45);"
      "INSERT INTO chat_handle_join VALUES (10,3),(10,7);"
      "INSERT INTO chat VALUES (13,'chat13','',45);");
  logging::Capture cap;
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->handles.size(), 2u);
  EXPECT_EQ(r->handles[0], (HandleEntry{"+15551234567", 1}));
  EXPECT_EQ(cap.find("iMessage handles: row dropped (mapping error)").size(), 1u);
  auto summary = cap.find("iMessage handles: row-level mapping errors");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field_text(summary[0], "dropped_rows"), "1");
  EXPECT_EQ(field_text(summary[0], "kept_rows"), "2");

  ASSERT_EQ(r->chats.size(), 3u);  // chat 12 has no identifier
  EXPECT_EQ(r->chats[0].handle_ids, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(r->chats[0].style, 43);
  EXPECT_EQ(r->chats[1].style, 0);
  EXPECT_TRUE(r->chats[1].handle_ids.empty());
  EXPECT_EQ(r->chats[1].display_name, std::nullopt);
  EXPECT_EQ(r->chats[2].display_name, "");
}

TEST(SmsParser, IdListRule) {
  struct Case {
    std::optional<std::string> in;
    std::vector<std::int64_t> out;
  };
  const Case cases[] = {
      {"3,x, 7", {3, 7}},
      {std::nullopt, {}},
      {"", {}},
      {"+5,-2,1.5,99999999999999999999,9223372036854775807", {5, -2, 9223372036854775807}},
      {"\xC2\xA0"
       "4\t",
       {4}},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id_list(c.in), c.out) << c.in.value_or("<null>");
}

TEST(SmsParser, MessageTextChoices) {
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO message (ROWID, text, subject, date) VALUES "
      "(1, '', NULL, 0),"     // text from attributedBody
      "(2, '', 'Subj', 0),"   // attributedBody decodes to nothing: subject
      "(3, ' \n', NULL, 0),"  // only white space, no attachment: dropped
      "(4, ' \n', NULL, 0),"  // same with an attachment: kept unchanged
      "(5, 'plain', NULL, 0),"
      "(6, 'kept', CAST(X'C328' AS TEXT), 0);"  // a subject the text makes unneeded is not read
      "INSERT INTO message_attachment_join VALUES (4, 40);");
  exec_blob(db.path, "UPDATE message SET attributedBody = ?1 WHERE ROWID = 1",
            test::typedstream("Hello"));
  exec_blob(db.path, "UPDATE message SET attributedBody = ?1 WHERE ROWID = 2",
            test::bytes_of("\x01\x02"));
  logging::Capture cap;
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->messages.size(), 5u);
  EXPECT_EQ(find(r->messages, 1)->text, "Hello");
  EXPECT_EQ(find(r->messages, 6)->text, "kept");
  EXPECT_EQ(find(r->messages, 2)->text, "Subj");
  EXPECT_EQ(find(r->messages, 3), nullptr);
  EXPECT_EQ(find(r->messages, 4)->text, " \n");
  EXPECT_EQ(find(r->messages, 4)->attachment_ids, (std::vector<std::int64_t>{40}));
  auto drop = cap.find(
      "iMessage messages: empty-content row dropped (text='' or attributedBody decoded to nothing, "
      "no attachments)");
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(field_text(drop[0], "message_id"), "3");
  auto summary = cap.find(
      "iMessage messages: empty-content rows dropped post-decode (unsend tombstones, payload-only "
      "rows, etc.)");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field_text(summary[0], "empty_content_drops"), "1");
}

// A phone's archive whose declared text length runs past its end still gives the
// message its text; without it the row, having no attachment, would be dropped.
TEST(SmsParser, OverlongAttributedBodyKeepsItsMessage) {
  QM_SKIP_WITHOUT_FOLDER(qm::test::realdata_dir() / "attributed-body");
  std::ifstream f(qm::test::realdata_dir() / "attributed-body" / "ExtraData", std::ios::binary);
  const std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(f),
                                       std::istreambuf_iterator<char>()};
  ASSERT_FALSE(blob.empty());
  Db db(test::kModernSchema);
  db.sql("INSERT INTO message (ROWID, text, date) VALUES (1, NULL, 0);");
  exec_blob(db.path, "UPDATE message SET attributedBody = ?1 WHERE ROWID = 1", blob);
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].text, "This is parsing");
}

TEST(SmsParser, MessageFieldsAndBadRows) {
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO chat VALUES (1,'c1',NULL,45),(2,'c2',NULL,45);"
      "INSERT INTO message (ROWID, guid, text, date, is_from_me, handle_id) VALUES "
      "(1,'g1','a',NULL,NULL,NULL),(2,'g2','b',-10000000001,1,5),(3,'g3','c',0,2,5),"
      "(4,'g4',X'6869',0,0,0),"                // a blob in text: row fails to map
      "(5,'g5','e','notadate',0,0),"           // text in date
      "(6,'g6','f',0,4294967296,7),"           // is_from_me beyond 32 bits
      "(7,'g7',CAST(X'C328' AS TEXT),0,0,0),"  // invalid UTF-8 text: kept, the byte replaced
      "(8,'g8','h',0,0,0);"
      "INSERT INTO chat_message_join VALUES (1,2),(2,2),(1,3),(2,6);"
      "INSERT INTO message_attachment_join VALUES (2,50),(2,51);");
  logging::Capture cap;
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::int64_t> ids;
  for (const auto& m : r->messages) ids.push_back(m.rowid);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 7, 8}));
  ASSERT_NE(find(r->messages, 7), nullptr);
  EXPECT_EQ(find(r->messages, 7)->text, "\xEF\xBF\xBD(");
  const auto* m1 = find(r->messages, 1);
  EXPECT_EQ(unix_of(m1->date), 978307200);
  EXPECT_FALSE(m1->is_from_me);
  EXPECT_EQ(m1->handle_id, 0);
  EXPECT_EQ(m1->chat_id, std::nullopt);  // in no chat, still read
  const auto* m2 = find(r->messages, 2);
  EXPECT_EQ(unix_of(m2->date), 978307190);  // -10.000000001 s truncates to -10 s
  EXPECT_TRUE(m2->is_from_me);
  // Joined to two chats: each attachment listed once.
  EXPECT_EQ(m2->attachment_ids, (std::vector<std::int64_t>{50, 51}));
  EXPECT_EQ(m2->guid, "g2");
  EXPECT_TRUE(find(r->messages, 3)->is_from_me);  // 2 counts as true
  auto warn = cap.find(
      "iMessage messages: rows dropped — see parse-target debug lines for per-row context");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(field_text(warn[0], "dropped_rows"), "3");
  EXPECT_EQ(field_text(warn[0], "kept_rows"), "5");
  EXPECT_EQ(field_text(warn[0], "total_rows"), "8");
  EXPECT_EQ(cap.find("iMessage messages: row dropped (mapping error)").size(), 3u);
  // The rows that failed, each with where it lies when that could be read: by its handle
  // outside a chat, not at all with a date that is no number, in its chat.
  ASSERT_EQ(r->unreadable.size(), 3u);
  EXPECT_EQ(r->unreadable[0].rowid, 4);
  ASSERT_TRUE(r->unreadable[0].place);
  EXPECT_EQ(r->unreadable[0].place->chat_id, std::nullopt);
  EXPECT_EQ(r->unreadable[0].place->handle_id, 0);
  EXPECT_EQ(unix_of(r->unreadable[0].place->date), 978307200);
  EXPECT_EQ(r->unreadable[1].rowid, 5);
  EXPECT_FALSE(r->unreadable[1].place);
  EXPECT_EQ(r->unreadable[2].rowid, 6);
  ASSERT_TRUE(r->unreadable[2].place);
  EXPECT_EQ(r->unreadable[2].place->chat_id, 2);
  EXPECT_EQ(r->unreadable[2].place->handle_id, 7);
}

TEST(SmsParser, LegacyDatesAndGuids) {
  Db db(test::kLegacySchema);
  db.sql(
      "INSERT INTO ZMESSAGE (ZROWID, ZTEXT, ZDATE, ZISFROMME, ZHANDLEID) VALUES "
      "(1,'old',100,1,3),(2,'far',9000000000000000,0,0);"
      "INSERT INTO ZCHAT VALUES (9,'chat9','Name',43);"
      "INSERT INTO ZCHATMESSAGEJOIN VALUES (9,1);");
  auto before = std::chrono::system_clock::now();
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(unix_of(r->messages[0].date), 978307300);
  EXPECT_EQ(r->messages[0].guid, std::nullopt);
  EXPECT_EQ(r->messages[0].chat_id, 9);
  EXPECT_EQ(r->messages[0].handle_id, 3);
  // Too large for the calendar: the current time.
  EXPECT_GE(r->messages[1].date, std::chrono::floor<std::chrono::seconds>(before));
  ASSERT_EQ(r->chats.size(), 1u);
  EXPECT_EQ(r->chats[0].chat_identifier, "chat9");
}

// Phones before iOS 11 store seconds where later ones store nanoseconds; the size of
// the value tells which.
TEST(SmsParser, MessageDateSecondsOrNanoseconds) {
  struct Case {
    std::int64_t stored;
    SchemaType schema;
    std::int64_t unix_seconds;
  };
  const Case cases[] = {
      {0, SchemaType::Modern, 978307200},
      {-1, SchemaType::Modern, 978307199},               // one second before 2001
      {300'000'000, SchemaType::Modern, 1278307200},     // seconds: 2010-07-05
      {9'999'999'999, SchemaType::Modern, 10978307199},  // the largest second count
      {10'000'000'000, SchemaType::Modern, 978307210},   // the smallest nanosecond count
      {-10'000'000'000, SchemaType::Modern, 978307190},
      {300'000'000'000'000'000, SchemaType::Modern, 1278307200},  // nanoseconds: the same day
      {300'000'000'999'999'999, SchemaType::Modern, 1278307200},  // truncated to the second
      {300'000'000, SchemaType::Legacy, 1278307200},              // legacy: always seconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_of(message_date(c.stored, c.schema)), c.unix_seconds)
        << c.stored << (c.schema == SchemaType::Modern ? " modern" : " legacy");
  }
  // A whole database of an older phone reads with real dates, not 2001-01-01.
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO message (ROWID, text, date) VALUES (1,'old phone',300000000),(2,'new phone'," +
      std::to_string(300'000'000'000'000'000) + ");");
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(unix_of(r->messages[0].date), 1278307200);
  EXPECT_EQ(unix_of(r->messages[1].date), 1278307200);
}

TEST(SmsParser, DateWindow) {
  Db db(test::kModernSchema);
  // Unix 1700000000 .. 1700000400, one message every 100 s; row 6 has no date; row 7
  // half a second after row 3.
  db.sql(
      "INSERT INTO message (ROWID, text, date) VALUES "
      "(1,'a'," +
      std::to_string(modern_date(1700000000)) + "),(2,'b'," +
      std::to_string(modern_date(1700000100)) + "),(3,'c'," +
      std::to_string(modern_date(1700000200)) + "),(4,'d'," +
      std::to_string(modern_date(1700000300)) + "),(5,'e'," +
      std::to_string(modern_date(1700000400)) + "),(6,'f',NULL),(7,'g'," +
      std::to_string(modern_date(1700000200) + 500'000'000) + ");");
  auto at = [](std::int64_t unix_s) { return platform::LocalTime{std::chrono::seconds{unix_s}}; };
  struct Case {
    const char* what;
    ParseOptions o;
    std::vector<std::int64_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no bounds", {}, {1, 2, 3, 4, 5, 6, 7}});
  {
    ParseOptions o;
    o.window_start = at(1700000100);
    cases.push_back({"start inclusive; NULL date fails a lower bound", o, {2, 3, 4, 5, 7}});
  }
  {
    ParseOptions o;
    o.window_end = at(1700000200);
    cases.push_back({"end exclusive; NULL date passes the upper bound", o, {1, 2, 6}});
  }
  {
    // Dates are read to the second: an end inside a second takes in the messages of
    // that whole second, which a window closed up to that end covers.
    ParseOptions o;
    o.window_end = at(1700000200) + std::chrono::milliseconds(638);
    cases.push_back({"an end inside a second reads that second", o, {1, 2, 3, 6, 7}});
    o.window_start = at(1700000100) + std::chrono::milliseconds(638);
    cases.push_back({"a start inside a second reads that second", o, {2, 3, 7}});
  }
  {
    ParseOptions o;
    o.after_date = modern_date(1700000200);
    cases.push_back({"after_date exclusive", o, {4, 5, 7}});
  }
  {
    ParseOptions o;
    o.after_rowid = 3;
    cases.push_back({"after_rowid", o, {4, 5, 6, 7}});
  }
  {
    ParseOptions o;
    o.before_rowid = 5;
    o.until_date = modern_date(1700000100);
    cases.push_back({"either upper bound admits", o, {1, 2, 3, 4, 6}});
  }
  {
    ParseOptions o;
    o.window_end = at(1700000000);
    o.until_date = modern_date(1700000300);
    cases.push_back({"until_date wins over window_end", o, {1, 2, 3, 4, 6, 7}});
  }
  for (const auto& c : cases) {
    auto r = db.parse(c.o);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::int64_t> ids;
    for (const auto& m : r->messages) ids.push_back(m.rowid);
    EXPECT_EQ(ids, c.want) << c.what;
  }
}

TEST(SmsParser, BoundConversion) {
  ParseOptions o;
  o.window_start = platform::LocalTime{std::chrono::seconds{978307200}};
  EXPECT_EQ(bound_window_start(o, SchemaType::Modern), 0);  // the epoch itself: no bound
  o.window_end =
      platform::LocalTime{std::chrono::seconds{978307200 + 10}} + std::chrono::milliseconds(900);
  EXPECT_EQ(bound_upper_date(o, SchemaType::Legacy), 10);
  EXPECT_EQ(bound_upper_date(o, SchemaType::Modern), 10'999'999'999);
  // A whole-second end leaves its own second out.
  o.window_end = platform::LocalTime{std::chrono::seconds{978307200 + 11}};
  EXPECT_EQ(bound_upper_date(o, SchemaType::Legacy), 10);
  EXPECT_EQ(bound_upper_date(o, SchemaType::Modern), 10'999'999'999);
  // The latest time a window can name still converts without wrapping.
  o.window_end = platform::LocalTime::max();
  EXPECT_GT(bound_upper_date(o, SchemaType::Modern), 8'000'000'000'000'000'000);
}

TEST(SmsParser, KindFilters) {
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO message (ROWID, text, item_type, associated_message_type) VALUES "
      "(1,'tapback',0,2000),(2,'group event',1,0),(3,NULL,0,0);");
  logging::Capture cap;
  auto r = db.parse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_TRUE(
      cap.find("iMessage messages: rows dropped — see parse-target debug lines for per-row context")
          .empty());
  auto summary = cap.find(
      "iMessage parser breakdown — visible_subset = item_type=0 + associated_message_type=0 + "
      "has_content (matches "
      "what the iPhone Messages app shows)");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field_text(summary[0], "parser_total"), "3");
  EXPECT_EQ(field_text(summary[0], "parser_visible_subset"), "0");
  EXPECT_EQ(field_text(summary[0], "schema"), "modern");
  EXPECT_EQ(cap.find("iMessage parser breakdown row").size(), 3u);
}

TEST(SmsParser, BreakdownNeverFailsTheRead) {
  qm::test::TempDir dir;
  // No item_type column: the breakdown can't be prepared and logs nothing at all; the
  // message statement then fails to prepare too, with its own error.
  exec_sql(dir / "db",
           "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER);");
  auto db = open_messages_db(dir / "db");
  ASSERT_TRUE(db);
  logging::Capture cap;
  log_parser_breakdown(*db, SchemaType::Modern, 0, 0);
  EXPECT_TRUE(cap.records().empty());
  auto r = extract_messages(*db, SchemaType::Modern, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Messages prepare: ")) << r.error().message();
}

TEST(SmsParser, CancelledReadIsNotAPartialResult) {
  Db db(test::kModernSchema);
  db.sql("INSERT INTO message (ROWID, text) VALUES (1,'a');");
  platform::CancellationToken token;
  token.cancel();
  auto r = parse_from(nullptr, db.path, {}, &token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
}

TEST(SmsParser, SelectedChats) {
  Db db(test::kModernSchema);
  std::string sql = "BEGIN;";
  std::vector<std::string> ids;
  for (int i = 1; i <= 1001; ++i) {
    sql +=
        "INSERT INTO chat VALUES (" + std::to_string(i) + ",'c" + std::to_string(i) + "',NULL,45);";
    ids.push_back("c" + std::to_string(i));
  }
  sql +=
      "INSERT INTO message (ROWID, text) VALUES (1,'in c1'),(2,'in c600 and c1001'),(3,'in no "
      "chat'),(4,'in c2');"
      "INSERT INTO chat_message_join VALUES (1,1),(600,2),(1001,2),(2,4);"
      // A row that fails to map (its GUID is no text), reached through two chunks.
      "INSERT INTO message (ROWID, guid, text) VALUES (5,CAST(X'67FF' AS TEXT),'bad guid');"
      "INSERT INTO chat_message_join VALUES (1,5),(1001,5);"
      "COMMIT;";
  db.sql(sql);
  {
    ParseOptions o;
    o.selected_chat_ids = ids;
    logging::Capture cap;
    auto r = db.parse(o);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::int64_t> got;
    for (const auto& m : r->messages) got.push_back(m.rowid);
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 4}));  // 2 reached through two chunks, once
    ASSERT_EQ(r->unreadable.size(), 1u);                   // and 5 counted once
    EXPECT_EQ(r->unreadable[0].rowid, 5);
    EXPECT_EQ(r->chats.size(), 1001u);  // chats are never restricted
    auto info = cap.find("iMessage messages: filtered by selected_chat_ids");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(field_text(info[0], "selected_chat_count"), "1001");
    EXPECT_EQ(field_text(info[0], "kept_rows"), "3");
  }
  {
    ParseOptions o;
    o.selected_chat_ids = std::vector<std::string>{"c2"};
    auto r = db.parse(o);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->messages.size(), 1u);
    EXPECT_EQ(r->messages[0].rowid, 4);
  }
  {
    ParseOptions o;
    o.selected_chat_ids = std::vector<std::string>{};
    logging::Capture cap;
    auto r = db.parse(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->messages.empty());
    EXPECT_EQ(
        cap.find("iMessage: selected_chat_ids is empty — returning empty message list").size(), 1u);
    EXPECT_TRUE(cap.find("iMessage parser breakdown row").empty());
  }
}

TEST(SmsParser, AttachmentRows) {
  Db db(test::kModernSchema);
  db.sql(
      "INSERT INTO message (ROWID, text) VALUES (1,'x'),(2,'y');"
      "INSERT INTO message (ROWID, text, item_type) VALUES (3,'z',1);"
      "INSERT INTO attachment VALUES "
      "(1,'~/Library/SMS/Attachments/ab/01/X/IMG_1.HEIC',NULL,100,NULL),"
      "(2,'/var/mobile/Library/SMS/Attachments/a/file.XYZ','  ',NULL,'  '),"
      "(3,'~/Library/SMS/Attachments/a/noext',NULL,0,NULL),"
      "(4,NULL,NULL,NULL,NULL),"
      "(5,'~/Library/SMS/Attachments/a/v.mp4','v.mp4',5,'video/mp4'),"
      "(6,'~/Library/SMS/Attachments/a/clip.mov',NULL,5,NULL),"
      "(7,'~/Library/SMS/Attachments/a/shared.png','Shared.png',1,'image/png'),"
      "(8,'~/x/y.jpg',NULL,1,NULL);"
      "INSERT INTO message_attachment_join VALUES "
      "(1,1),(1,2),(1,3),(1,4),(1,5),(1,6),(1,7),(2,7),(3,8);");
  auto r = db.parse();
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::int64_t, AttachmentDto> by_id;
  for (const auto& a : r->attachments) by_id[a.rowid] = a;
  EXPECT_EQ(r->attachments.size(),
            6u);  // video/mp4 and the non-message row 8 left out; 7 listed once
  EXPECT_EQ(by_id.count(5), 0u);
  EXPECT_EQ(by_id.count(8), 0u);
  EXPECT_EQ(by_id[1].relative_path, "Library/SMS/Attachments/ab/01/X/IMG_1.HEIC");
  EXPECT_EQ(by_id[1].mime_type, "image/heic");
  EXPECT_EQ(by_id[1].filename, "IMG_1.HEIC");
  EXPECT_EQ(by_id[1].total_bytes, 100);
  EXPECT_EQ(by_id[2].mime_type, "application/octet-stream");  // blank stored type counts as missing
  EXPECT_EQ(by_id[2].filename, "file.XYZ");                   // blank transfer name
  EXPECT_EQ(by_id[3].mime_type, std::nullopt);
  EXPECT_EQ(by_id[4].relative_path, "");
  EXPECT_EQ(by_id[4].filename, "attachment_4");
  EXPECT_EQ(by_id[4].total_bytes, 0);
  EXPECT_EQ(by_id[6].mime_type, "video/quicktime");
  EXPECT_EQ(by_id[7].filename, "Shared.png");
  EXPECT_EQ(by_id[7].source_path, std::nullopt);
}

// A text is the person's words: a byte that is not UTF-8 costs one character (U+FFFD),
// never the row. A recorded path is the file's name as its file system holds it: kept as
// its bytes, so the file is found by them, while the name shown and sent is text.
TEST(SmsParser, ABadByteInATextCostsACharacterNotTheRow) {
  constexpr const char* kCafe = "CAST(X'636166E9' AS TEXT)";  // "caf" and a Latin-1 e-acute
  const std::string cafe = "caf\xEF\xBF\xBD";
  // A message with one attachment, whose row follows.
  const std::string with_attachment =
      "INSERT INTO message (ROWID, text) VALUES (1, 'x');"
      "INSERT INTO message_attachment_join VALUES (1, 1);"
      "INSERT INTO attachment VALUES ";
  struct Case {
    const char* name;
    std::string sql;
    std::function<void(const ParseResult&)> check;
  };
  const Case cases[] = {
      {"message text", std::string("INSERT INTO message (ROWID, text) VALUES (1, ") + kCafe + ");",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0].text, cafe);
       }},
      {"subject standing in for the text",
       std::string("INSERT INTO message (ROWID, text, subject) VALUES (1, '', ") + kCafe + ");",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0].text, cafe);
       }},
      {"chat name", std::string("INSERT INTO chat VALUES (1, 'chat1', ") + kCafe + ", 43);",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.chats.size(), 1u);
         EXPECT_EQ(r.chats[0].display_name, cafe);
       }},
      {"attachment transfer name",
       with_attachment +
           "(1, '~/Library/SMS/Attachments/a/b.jpg', CAST(X'636166E92E6A7067' AS TEXT), 1, "
           "'image/jpeg');",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.attachments.size(), 1u);
         EXPECT_EQ(r.attachments[0].filename, cafe + ".jpg");
       }},
      {"attachment path",
       with_attachment +
           "(1, CAST(X'7E2F4C6962726172792F534D532F636166E92E6A7067' AS TEXT), NULL, 1, NULL);",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.attachments.size(), 1u);
         EXPECT_EQ(r.attachments[0].relative_path, "Library/SMS/caf\xE9.jpg");
         EXPECT_EQ(r.attachments[0].filename, cafe + ".jpg");
         EXPECT_EQ(r.attachments[0].mime_type, "image/jpeg");
       }},
      {"attachment type that is not text",
       with_attachment + "(1, '~/Library/SMS/a.png', NULL, 1, CAST(X'696D6167652FE9' AS TEXT));",
       [&](const ParseResult& r) {
         ASSERT_EQ(r.attachments.size(), 1u);
         EXPECT_EQ(r.attachments[0].mime_type, "image/png");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(test::kModernSchema);
    db.sql(c.sql);
    logging::Capture cap;
    auto r = db.parse();
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
    EXPECT_TRUE(r->unreadable.empty());
    EXPECT_TRUE(cap.find("iMessage messages: row dropped (mapping error)").empty());
  }
}

TEST(SmsParser, MimeFromExtension) {
  struct Case {
    std::optional<std::string> stored;
    const char* rel;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, "a/b.JPG", "image/jpeg"},
      {std::nullopt, "a/.hidden", std::nullopt},
      {std::nullopt, "a/name.", "application/octet-stream"},
      {std::nullopt, "a.dir/noext", std::nullopt},
      {std::nullopt, "x.heics", "image/heic"},
      {std::string("text/x-custom"), "x.png", "text/x-custom"},
      {std::nullopt, "x.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mime_type(c.stored, c.rel), c.want) << c.rel;
}

TEST(SmsParser, DateForRowid) {
  Db modern(test::kModernSchema);
  modern.sql("INSERT INTO message (ROWID, text, date) VALUES (1,'a',123456789012),(2,'b',NULL);");
  Db legacy(test::kLegacySchema);
  legacy.sql("INSERT INTO ZMESSAGE (ZROWID, ZTEXT, ZDATE) VALUES (1,'a',777);");
  qm::test::TempDir dir;
  exec_sql(dir / "other.db", "CREATE TABLE foo(x);");

  logging::Capture cap;
  EXPECT_EQ(*apple_date_for_rowid(modern.path, 1), 123456789012);
  EXPECT_EQ(*apple_date_for_rowid(legacy.path, 1), 777);
  EXPECT_EQ(*apple_date_for_rowid(modern.path, 2), std::nullopt);
  EXPECT_EQ(*apple_date_for_rowid(modern.path, 99), std::nullopt);
  auto lines =
      cap.find("apple_date_for_rowid: row missing or NULL date — caller falls back to full scan");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field_text(lines[1], "rowid"), "99");
  // Below 1: none without touching the file, even a missing one.
  EXPECT_EQ(*apple_date_for_rowid(dir / "missing.db", 0), std::nullopt);
  EXPECT_EQ(*apple_date_for_rowid(dir / "missing.db", -5), std::nullopt);
  EXPECT_FALSE(apple_date_for_rowid(dir / "missing.db", 1));
  auto none = apple_date_for_rowid(dir / "other.db", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "apple_date_for_rowid: no known message table");
}

TEST(SmsParser, MacStoreProbe) {
  qm::test::TempDir home;
  auto missing = probe_mac_chat_db(home.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot open chat.db: "))
      << missing.error().message();
  fs::create_directories(home / "Library/Messages");
  exec_sql(home / "Library/Messages/chat.db", "CREATE TABLE other(x);");
  auto unreadable = probe_mac_chat_db(home.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("Cannot read chat.db: "));
  exec_sql(home / "Library/Messages/chat.db", test::kModernSchema);
  EXPECT_TRUE(probe_mac_chat_db(home.path()));
}

}  // namespace
}  // namespace qm::parse
