#pragma once
// Small hand-made backups for the picker's tests: a Manifest.db that lists files, a
// Messages database in either schema, and the cache database with a user's ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "parse/fixtures.h"
#include "platform/time.h"
#include "support/test_env.h"

namespace qm::picker::test {

using parse::test::exec_blob;
using parse::test::exec_sql;
using parse::test::foreign;
using parse::test::modern_date;

inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A backup folder with a manifest; files are added with `put`.
struct Backup {
  qm::test::TempDir dir;
  std::filesystem::path root = dir.path() / "UDID-1";

  Backup() {
    std::filesystem::create_directories(root);
    exec_sql(manifest(), parse::test::kManifestSchema);
  }
  std::filesystem::path manifest() const { return root / "Manifest.db"; }
  std::string root_text() const { return root.string(); }

  // Lists (domain, path) under `file_id` and, unless `write` is false, writes the blob.
  std::filesystem::path put(const std::string& domain, const std::string& path,
                            const std::string& file_id, const std::string& content = "x",
                            bool write = true) {
    exec_sql(manifest(), "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES (" +
                             q(file_id) + ", " + q(domain) + ", " + q(path) + ", 1)");
    std::filesystem::path p = root / file_id.substr(0, 2) / file_id;
    if (write) qm::test::write_file(p, content);
    return p;
  }
  // An empty Messages database listed as the phone's sms.db.
  std::filesystem::path sms(const std::string& schema) {
    auto p = put("HomeDomain", "Library/SMS/sms.db", "3d0d7e5fb2ce288813306e4d4636395e047a3d28", "",
                 false);
    std::filesystem::create_directories(p.parent_path());
    exec_sql(p, schema);
    return p;
  }
};

}  // namespace qm::picker::test

namespace qm::picker::test {

constexpr std::int64_t T0 = 1700000000;  // 2023-11-14T22:13:20Z

inline std::string iso(std::int64_t unix_s) {
  return *platform::format_unix_seconds_rfc3339(unix_s);
}

// The modern schema as the listing reads it (chat_message_join carries the date).
inline const std::string kModernSms =
    std::string(parse::test::kModernSchema) +
    "ALTER TABLE chat_message_join ADD COLUMN message_date INTEGER DEFAULT 0;";

// One message in chat `chat` (modern schema); `date` in Unix seconds, 0 stored as 0.
inline std::string modern_msg(int rowid, int chat, const std::string& text_sql,
                              std::int64_t unix_date, const std::string& extra_cols = "",
                              const std::string& extra_vals = "") {
  const std::int64_t d = unix_date == 0 ? 0 : modern_date(unix_date);
  return "INSERT INTO message (ROWID, guid, text, date" + extra_cols + ") VALUES (" +
         std::to_string(rowid) + ", 'g" + std::to_string(rowid) + "', " + text_sql + ", " +
         std::to_string(d) + extra_vals + ");" +
         "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (" +
         std::to_string(chat) + ", " + std::to_string(rowid) + ", " + std::to_string(d) + ");";
}

inline std::string attach(int message, int att, const std::string& filename,
                          const std::string& mime) {
  return "INSERT INTO attachment (ROWID, filename, transfer_name, mime_type) VALUES (" +
         std::to_string(att) + ", " + q(filename) + ", NULL, " + q(mime) + ");" +
         "INSERT INTO message_attachment_join VALUES (" + std::to_string(message) + ", " +
         std::to_string(att) + ");";
}

}  // namespace qm::picker::test
