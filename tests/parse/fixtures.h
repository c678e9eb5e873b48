#pragma once
// Small hand-made Messages databases, manifests and typedstream blobs for the reader's
// tests. Everything is built with SQL text so a fixture shows exactly the rows a case
// is about.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/foreign_db.h"
#include "logging/log.h"

namespace qm::parse::test {

// A test's database file as a database of the folder it lies in.
inline db::ForeignDb foreign(const std::filesystem::path& file) {
  return db::ForeignDb{file.parent_path(), file};
}

inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
}

// Inserts one blob value with a bound parameter ("UPDATE ... SET col = ?1 WHERE ...").
inline void exec_blob(const std::filesystem::path& db, const std::string& sql,
                      const std::vector<std::uint8_t>& blob) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

inline const char* kModernSchema = R"(
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, attributedBody BLOB,
  subject TEXT, date INTEGER, is_from_me INTEGER DEFAULT 0, handle_id INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0,
  associated_message_type INTEGER DEFAULT 0);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, chat_identifier TEXT, display_name TEXT, style INTEGER);
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT, transfer_name TEXT,
  total_bytes INTEGER, mime_type TEXT);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
)";

inline const char* kLegacySchema = R"(
CREATE TABLE ZMESSAGE (ZROWID INTEGER PRIMARY KEY, ZTEXT TEXT, ZATTRIBUTEDBODY BLOB, ZSUBJECT TEXT, ZDATE INTEGER,
  ZISFROMME INTEGER DEFAULT 0, ZHANDLEID INTEGER DEFAULT 0, ZITEMTYPE INTEGER DEFAULT 0,
  ZASSOCIATEDMESSAGETYPE INTEGER DEFAULT 0);
CREATE TABLE ZCHAT (ZROWID INTEGER PRIMARY KEY, ZCHATIDENTIFIER TEXT, ZDISPLAYNAME TEXT, ZSTYLE INTEGER);
CREATE TABLE ZHANDLE (ZROWID INTEGER PRIMARY KEY, ZUNIQUEID TEXT);
CREATE TABLE ZATTACHMENT (ZROWID INTEGER PRIMARY KEY, ZFILENAME TEXT, ZTRANSFERNAME TEXT, ZTOTALBYTES INTEGER,
  ZMIMETYPE TEXT);
CREATE TABLE ZCHATMESSAGEJOIN (ZCHAT INTEGER, ZMESSAGE INTEGER);
CREATE TABLE ZMESSAGEATTACHMENTJOIN (ZMESSAGE INTEGER, ZATTACHMENT INTEGER);
CREATE TABLE ZCHATHANDLEJOIN (ZCHAT INTEGER, ZHANDLE INTEGER);
)";

// A phone's sms.db from before the reaction column (iOS 5 to 9): a store the readers
// refuse as too old to read.
inline const char* kPreReactionSchema =
    "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, attributedBody "
    "BLOB, subject TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER, item_type "
    "INTEGER);"
    "INSERT INTO message VALUES (1, 'g1', 'hello', NULL, NULL, 300000000, 0, 1, 0);";

inline const char* kManifestSchema =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
    "file BLOB);"
    "CREATE INDEX FilesDomainIdx ON Files(domain);"
    "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);";

// A typedstream archive of an NSString holding `text`, with the length written in the
// one-byte form (< 0x80), or after 0x81 (two bytes) or 0x82 (four bytes).
enum class LenForm { Byte, Two, Four };
inline std::vector<std::uint8_t> typedstream(const std::string& text,
                                             LenForm form = LenForm::Byte) {
  using namespace std::string_view_literals;
  constexpr auto head =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@"
      "\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00"
      "\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+"sv;
  std::vector<std::uint8_t> out(head.begin(), head.end());
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  if (form == LenForm::Byte) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (form == LenForm::Two) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else {
    out.push_back(0x82);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), text.begin(), text.end());
  constexpr auto tail = "\x86\x84\x02iI\x01\x01\x92\x84\x84\x84\x0cNSDictionary\x00"sv;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The text of a log record's field, or "<none>".
inline std::string field_text(const logging::Record& r, std::string_view name) {
  const auto* v = logging::field(r, name);
  return v ? logging::value_text(*v) : "<none>";
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Modern dates: nanoseconds since 2001-01-01.
inline std::int64_t modern_date(std::int64_t unix_seconds) {
  return (unix_seconds - 978307200) * 1'000'000'000;
}

}  // namespace qm::parse::test
