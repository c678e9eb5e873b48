#pragma once
// Small hand-made ChatStorage.sqlite files and backups for the WhatsApp reader's tests:
// every row a case is about is written as SQL, so a fixture shows what it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "parse/fixtures.h"
#include "support/test_env.h"
#include "whatsapp/models.h"

namespace qm::whatsapp::test {

namespace fs = std::filesystem;
using parse::test::exec_sql;

// The columns the reader touches, as the phone's store declares them.
inline std::string chat_storage_schema(bool with_title = true, bool with_push_names = true,
                                       bool with_contact_identifier = true) {
  std::string s =
      "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZSESSIONTYPE INTEGER, ZCONTACTJID "
      "VARCHAR, "
      "ZPARTNERNAME VARCHAR, ZGROUPINFO INTEGER" +
      std::string(with_contact_identifier ? ", ZCONTACTIDENTIFIER VARCHAR" : "") +
      ");"
      "CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZMEMBERJID "
      "VARCHAR, "
      "ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR, ZISACTIVE INTEGER);"
      "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZMESSAGEDATE TIMESTAMP, ZFROMJID "
      "VARCHAR, ZTEXT VARCHAR, "
      "ZMESSAGETYPE INTEGER, ZISFROMME INTEGER, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, "
      "ZMEDIAITEM INTEGER, "
      "ZSTANZAID VARCHAR);"
      "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH "
      "VARCHAR, "
      "ZFILESIZE INTEGER, ZMOVIEDURATION INTEGER" +
      std::string(with_title ? ", ZTITLE VARCHAR" : "") + ");";
  if (with_push_names)
    s += "CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPUSHNAME "
         "VARCHAR);";
  return s;
}

// Apple seconds of 2023-03-01T00:00:00Z, a base for readable dates.
inline constexpr std::int64_t kBase = 699408000;

// A message row: (pk, date (SQL text, e.g. "NULL"), text (SQL), type, from_me, session,
// media item (SQL), stanza (SQL)).
inline std::string msg(int pk, const std::string& date, const std::string& text, int type,
                       int from_me, int session, const std::string& media = "NULL",
                       const std::string& stanza = "NULL", const std::string& from_jid = "NULL",
                       const std::string& member = "NULL") {
  return "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGEDATE, ZFROMJID, ZTEXT, ZMESSAGETYPE, ZISFROMME, "
         "ZCHATSESSION, "
         "ZGROUPMEMBER, ZMEDIAITEM, ZSTANZAID) VALUES (" +
         std::to_string(pk) + ", " + date + ", " + from_jid + ", " + text + ", " +
         std::to_string(type) + ", " + std::to_string(from_me) + ", " + std::to_string(session) +
         ", " + member + ", " + media + ", " + stanza + ");";
}

// A phone backup folder holding a Manifest.db whose Files table the test fills.
struct Backup {
  qm::test::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path manifest() const { return dir.path() / "Manifest.db"; }

  Backup() { exec_sql(manifest(), parse::test::kManifestSchema); }

  // Lists `rel` in WhatsApp's domain under `id` and writes `content` as its file
  // (no file when `write` is false).
  fs::path add(const std::string& rel, const std::string& id, const std::string& content,
               bool write = true) const {
    exec_sql(manifest(), "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('" + id +
                             "', '" + std::string(kWaDomain) + "', '" + rel + "', 1);");
    const fs::path file = dir.path() / id.substr(0, 2) / id;
    if (write) qm::test::write_file(file, content);
    return file;
  }
};

}  // namespace qm::whatsapp::test
