// The SQLite readers of a backup (messages, manifest, address book, WhatsApp chats, the
// photo library) against damaged files: empty, the header only, cut in half, a page of
// garbage, bits flipped across pages, a renamed column, a missing table, values of the
// wrong type, text in an integer key that joins rows (WhatsApp's chat of a message), a
// folder in the file's place, a stray write-ahead log. Each ends in an error
// that names the file, or reads what it can and counts the rows it skipped; none crashes
// (the sanitizer build runs the same table).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "db/backup_folder.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "logging/log.h"
#include "parse/contact_resolver.h"
#include "parse/sms_parser.h"
#include "support/test_env.h"
#include "whatsapp/wa_parser.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  bool ok = false;
  std::string error;
  std::optional<std::size_t> rows;  // rows read, where the reader answers a list
};

struct Reader {
  const char* name;
  const char* file_word;  // what an error about the file names
  std::function<fs::path(const fs::path& root)> file;
  std::function<Outcome(const fs::path& root, const fs::path& file)> read;
  const char* rename_sql;
  const char* drop_sql;
  const char* wrong_type_sql;
  // Text where a row names another table's row by integer key (none: no such key read).
  const char* text_key_sql = nullptr;
};

template <class R>
Outcome outcome_of(const R& r) {
  if (r) return {true, {}, std::nullopt};
  return {false, r.error().message(), std::nullopt};
}

template <class R, class Count>
Outcome counted(const R& r, Count&& count) {
  Outcome o = outcome_of(r);
  if (r) o.rows = count(*r);
  return o;
}

std::string manifest_file_id(const fs::path& root, const std::string& relative_path) {
  sqlite3* db = nullptr;
  std::string id;
  if (sqlite3_open_v2((root / "Manifest.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT fileID FROM Files WHERE relativePath = '" + relative_path + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return id;
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> r = {
      {"messages", "sms.db",
       [](const fs::path& root) {
         return root / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
       },
       [](const fs::path& root, const fs::path& file) {
         auto backup = db::BackupFolder::open(root);
         return counted(parse::parse_from(backup ? &*backup : nullptr, file, {}),
                        [](const auto& r) { return r.messages.size(); });
       },
       "ALTER TABLE message RENAME COLUMN text TO text_gone", "DROP TABLE message",
       "UPDATE message SET date = 'yesterday', handle_id = x'00ff', text = 7"},
      {"manifest", "Manifest", [](const fs::path& root) { return root / "Manifest.db"; },
       [](const fs::path& root, const fs::path&) -> Outcome {
         auto backup = db::BackupFolder::open(root);
         if (!backup) return {false, backup.error().message()};
         return outcome_of(backup->file_path("HomeDomain", "Library/SMS/sms.db"));
       },
       "ALTER TABLE Files RENAME COLUMN fileID TO fid", "DROP TABLE Files",
       "UPDATE Files SET fileID = 42 WHERE relativePath = 'Library/SMS/sms.db';"
       "UPDATE Files SET domain = x'ff00', flags = 'x' WHERE relativePath <> 'Library/SMS/sms.db'"},
      {"address book", "AddressBook",
       [](const fs::path& root) {
         return root / "31" / "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
       },
       [](const fs::path& root, const fs::path& file) {
         return outcome_of(parse::ContactResolver::load(db::ForeignDb{root, file}));
       },
       "ALTER TABLE ABPerson RENAME COLUMN First TO Given", "DROP TABLE ABMultiValue",
       "UPDATE ABMultiValue SET value = 12345; UPDATE ABPerson SET First = x'ff'"},
      {"WhatsApp chats", "ChatStorage",
       [](const fs::path& root) {
         const std::string id = manifest_file_id(root, "ChatStorage.sqlite");
         return id.size() > 2 ? root / id.substr(0, 2) / id : root / "missing";
       },
       [](const fs::path& root, const fs::path& file) {
         whatsapp::WaParseArgs args;
         args.backup_root = root.string();
         return counted(whatsapp::wa_parser::parse(args, file),
                        [](const auto& r) { return r.messages.size(); });
       },
       "ALTER TABLE ZWAMESSAGE RENAME COLUMN ZTEXT TO ZBODY", "DROP TABLE ZWACHATSESSION",
       "UPDATE ZWAMESSAGE SET ZMESSAGEDATE = 'soon', ZTEXT = 7, ZSTANZAID = x'ff00'",
       "UPDATE ZWAMESSAGE SET ZCHATSESSION = 'chat ' || ZCHATSESSION WHERE Z_PK % 3 = 0"},
      {"photo library", "Photos",
       [](const fs::path& root) {
         const std::string id = manifest_file_id(root, "Media/PhotoData/Photos.sqlite");
         return id.size() > 2 ? root / id.substr(0, 2) / id : root / "missing";
       },
       [](const fs::path& root, const fs::path&) -> Outcome {
         // The library is read from a snapshot copy, as a run reads it.
         auto photos =
             gallery::gallery_photos_db::open_with_snapshot_root(root.string(), root / "snapshot");
         if (!photos) return {false, photos.error().message(), std::nullopt};
         if (!*photos) return {false, "Photos.sqlite not found", std::nullopt};
         return counted(gallery::gallery_parser::extract_assets((*photos)->conn, 0, 0),
                        [](const auto& r) { return r.size(); });
       },
       "ALTER TABLE ZASSET RENAME COLUMN ZFILENAME TO ZNAME", "DROP TABLE ZASSET",
       "UPDATE ZASSET SET ZDATECREATED = 'soon', ZLATITUDE = 'north', ZFILENAME = 7, "
       "ZDIRECTORY = x'ff00'"},
  };
  return r;
}

void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

void keep_first(const fs::path& file, std::uintmax_t bytes) {
  fs::resize_file(file, std::min(bytes, fs::file_size(file)));
}

struct Damage {
  const char* name;
  std::function<void(const Reader&, const fs::path& file)> apply;
  bool text_key = false;  // applies to readers with a text_key_sql only, and must cost rows
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> d = {
      {"empty", [](const Reader&, const fs::path& f) { keep_first(f, 0); }},
      {"header only", [](const Reader&, const fs::path& f) { keep_first(f, 100); }},
      {"cut in half",
       [](const Reader&, const fs::path& f) { keep_first(f, fs::file_size(f) / 2); }},
      {"a page of garbage",
       [](const Reader&, const fs::path& f) {
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(4096);
         const std::string junk(4096, '\xA5');
         s.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
      {"bits flipped across pages",
       [](const Reader&, const fs::path& f) {
         // One byte of every third page past the first, at a spot that moves with the page.
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         const auto size = static_cast<std::streamoff>(fs::file_size(f));
         for (std::streamoff page = 1; page * 4096 < size; page += 3) {
           const std::streamoff at = page * 4096 + (page * 397) % 4096;
           if (at >= size) break;
           s.seekg(at);
           char c = 0;
           s.read(&c, 1);
           c = static_cast<char>(c ^ 0x5A);
           s.seekp(at);
           s.write(&c, 1);
         }
       }},
      {"renamed column", [](const Reader& r, const fs::path& f) { run_sql(f, r.rename_sql); }},
      {"missing table", [](const Reader& r, const fs::path& f) { run_sql(f, r.drop_sql); }},
      {"wrong types", [](const Reader& r, const fs::path& f) { run_sql(f, r.wrong_type_sql); }},
      {"text in an integer key",
       [](const Reader& r, const fs::path& f) { run_sql(f, r.text_key_sql); }, true},
      {"folder in its place",
       [](const Reader&, const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
      {"stray write-ahead log",
       [](const Reader&, const fs::path& f) {
         test::write_file(fs::path(f.string() + "-wal"), std::string(5000, '\x5A'));
       }},
  };
  return d;
}

class CorruptFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::fixture_generator_available()) return;
    source_ = new test::TempDir();
    const auto desc =
        test::generate_fixture(source_->path(),
                               "--with-whatsapp --with-photos --photos-wal none --photos-count 40 "
                               "--heic-source none --messages 60");
    if (desc.contains("udid")) root_ = source_->path() / desc["udid"].get<std::string>();
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static inline test::TempDir* source_ = nullptr;
  static inline fs::path root_;
};

// Whether a record of the reader counts dropped or skipped rows, with a count above 0.
bool counted_drops(const logging::Capture& cap) {
  for (const auto& r : cap.records()) {
    for (const auto& f : r.fields) {
      const std::string_view name = f.name;
      if ((name.find("dropped") != std::string_view::npos ||
           name.find("skipped") != std::string_view::npos) &&
          logging::value_text(f.value) != "0")
        return true;
    }
  }
  return false;
}

bool names_file(const std::string& error, const std::string& word) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(error).find(lower(word)) != std::string::npos;
}

TEST_F(CorruptFiles, EveryReaderEndsInAnErrorNamingTheFileOrCountsWhatItSkipped) {
  if (root_.empty()) GTEST_SKIP() << "the fixture generator cannot run here";
  for (const Reader& reader : readers()) {
    // The undamaged file reads: the damage below is what any failure is about.
    std::optional<std::size_t> clean_rows;
    {
      test::TempDir copy;
      fs::copy(root_, copy.path(), fs::copy_options::recursive);
      const fs::path file = reader.file(copy.path());
      ASSERT_TRUE(fs::is_regular_file(file)) << reader.name << ": " << file;
      const Outcome clean = reader.read(copy.path(), file);
      ASSERT_TRUE(clean.ok) << reader.name << ": " << clean.error;
      clean_rows = clean.rows;
    }
    for (const Damage& damage : damages()) {
      if (damage.text_key && !reader.text_key_sql) continue;
      SCOPED_TRACE(std::string(reader.name) + ", " + damage.name);
      test::TempDir copy;
      fs::copy(root_, copy.path(), fs::copy_options::recursive);
      const fs::path file = reader.file(copy.path());
      damage.apply(reader, file);
      if (HasFatalFailure()) return;
      logging::Capture cap;
      const Outcome got = reader.read(copy.path(), file);
      if (got.ok) {
        // What it read comes from the file: never more rows than the file holds, and a
        // row it could not read is counted, not silently lost.
        if (got.rows && clean_rows) {
          EXPECT_LE(*got.rows, *clean_rows);
          // The damaged key hits rows, so their count below is checked.
          if (damage.text_key) {
            EXPECT_LT(*got.rows, *clean_rows);
          }
          if (*got.rows < *clean_rows) {
            EXPECT_TRUE(counted_drops(cap)) << *got.rows << " of " << *clean_rows
                                            << " rows read, and no count of the rows skipped";
          }
        }
        continue;
      }
      EXPECT_TRUE(names_file(got.error, reader.file_word))
          << "the error does not name " << reader.file_word << ": " << got.error;
      EXPECT_EQ(got.error.find("internal"), std::string::npos) << got.error;
    }
  }
}

}  // namespace
}  // namespace qm
