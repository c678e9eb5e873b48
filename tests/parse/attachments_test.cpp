#include "parse/attachments.h"

#include <gtest/gtest.h>

#include "db/backup_folder.h"
#include "logging/log.h"
#include "parse/fixtures.h"
#include "parse/sms_parser.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using test::exec_sql;
using test::field_text;

AttachmentDto att(std::int64_t rowid, std::string rel, std::string filename = "f.jpg") {
  AttachmentDto a;
  a.rowid = rowid;
  a.relative_path = std::move(rel);
  a.filename = std::move(filename);
  return a;
}

const std::string kIdA = "aaaaaaaa11111111111111111111111111111111";
const std::string kIdB = "aaaaaaaa22222222222222222222222222222222";

TEST(SmsAttachmentResolution, PhoneBackupHitsAndMisses) {
  qm::test::TempDir root;
  fs::path manifest = root / "Manifest.db";
  exec_sql(manifest, test::kManifestSchema);
  exec_sql(
      manifest,
      "INSERT INTO Files VALUES ('" + kIdA +
          "','MediaDomain','Library/SMS/Attachments/a.jpg',1,NULL);"
          "INSERT INTO Files VALUES ('" +
          kIdB +
          "','MediaDomain','Library/SMS/Attachments/b.jpg',1,NULL);"
          "INSERT INTO Files VALUES ('cccc','MediaDomain','Library/SMS/Attachments/dir',2,NULL);");
  qm::test::write_file(db::backup_file_path(root.path(), kIdA), "A");
  fs::create_directories(db::backup_file_path(root.path(), "cccc"));  // a folder is no file to send
  std::vector<AttachmentDto> list{
      att(1, "Library/SMS/Attachments/a.jpg"), att(2, "Library/SMS/Attachments/b.jpg"),
      att(3, "Library/SMS/Attachments/none.jpg"), att(4, "Library/SMS/Attachments/dir")};
  auto backup = db::BackupFolder::open(root.path());
  ASSERT_TRUE(backup);
  logging::Capture cap;
  ASSERT_TRUE(resolve_attachments(*backup, list));
  EXPECT_EQ(list[0].source_path, db::backup_file_path(root.path(), kIdA).string());
  EXPECT_EQ(list[1].source_path, std::nullopt);  // listed, blob missing
  EXPECT_EQ(list[2].source_path, std::nullopt);  // not listed
  EXPECT_EQ(list[3].source_path, std::nullopt);  // listed, but a folder
  auto warn = cap.find(
      "iMessage resolve_attachments: some attachments could not be resolved on disk; refs to these "
      "IDs will be dropped "
      "from the upload payload so no NULL-s3_url rows are created server-side");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(field_text(warn[0], "total"), "4");
  EXPECT_EQ(field_text(warn[0], "resolved"), "1");
  EXPECT_EQ(field_text(warn[0], "miss_manifest"), "1");
  EXPECT_EQ(field_text(warn[0], "miss_disk"), "2");

  std::vector<AttachmentDto> all_found{att(1, "Library/SMS/Attachments/a.jpg")};
  logging::Capture cap2;
  ASSERT_TRUE(resolve_attachments(*backup, all_found));
  EXPECT_EQ(cap2.find("iMessage resolve_attachments: all attachments resolved").size(), 1u);
}

// Files of a backup are outside input: a stored file that is a link leading out of the
// backup (to a file of this computer) is neither resolved nor staged. A backup holds no
// links of its own, so one that stays inside the backup is not followed either.
TEST(SmsAttachmentResolution, LinksLeadingOutOfTheBackupAreRefused) {
  qm::test::TempDir root;
  qm::test::TempDir outside;
  qm::test::write_file(outside / "secret.txt", "private");
  fs::path manifest = root / "Manifest.db";
  exec_sql(manifest, test::kManifestSchema);
  exec_sql(manifest, "INSERT INTO Files VALUES ('" + kIdA +
                         "','MediaDomain','Library/SMS/Attachments/out.jpg',1,NULL);"
                         "INSERT INTO Files VALUES ('" +
                         kIdB +
                         "','MediaDomain','Library/SMS/Attachments/in.jpg',1,NULL);"
                         "INSERT INTO Files VALUES "
                         "('ddd1','MediaDomain','Library/SMS/Attachments/dir.jpg',1,NULL);");
  fs::create_directories(db::backup_file_path(root.path(), kIdA).parent_path());
  fs::create_symlink(outside / "secret.txt", db::backup_file_path(root.path(), kIdA));
  qm::test::write_file(root / "real.jpg", "inside");
  fs::create_symlink(root / "real.jpg", db::backup_file_path(root.path(), kIdB));
  // A link on the folder level leads out too.
  fs::create_directory_symlink(outside.path(), root / "dd");
  qm::test::write_file(outside / "ddd1", "also private");
  std::vector<AttachmentDto> list{att(1, "Library/SMS/Attachments/out.jpg"),
                                  att(2, "Library/SMS/Attachments/in.jpg"),
                                  att(3, "Library/SMS/Attachments/dir.jpg")};
  auto backup = db::BackupFolder::open(root.path());
  ASSERT_TRUE(backup);
  ASSERT_TRUE(resolve_attachments(*backup, list));
  EXPECT_EQ(list[0].source_path, std::nullopt);
  EXPECT_EQ(list[1].source_path, std::nullopt);
  EXPECT_EQ(list[2].source_path, std::nullopt);

  // Staging checks again where it opens the file: a link swapped in after resolution
  // stays out of the staging folder, a regular file of the backup goes in.
  fs::remove(db::backup_file_path(root.path(), kIdB));
  fs::rename(root / "real.jpg", db::backup_file_path(root.path(), kIdB));
  list[1].source_path = db::backup_file_path(root.path(), kIdB).string();
  list[0].source_path = db::backup_file_path(root.path(), kIdA).string();
  list[2].source_path = (root / "dd" / "ddd1").string();
  qm::test::TempDir stage_root;
  logging::Capture cap;
  ASSERT_TRUE(
      materialize_attachments(list, stage_root / "s", platform::CancellationToken(), root.path()));
  EXPECT_EQ(list[0].resolved_path, std::nullopt);
  ASSERT_TRUE(list[1].resolved_path.has_value());
  EXPECT_EQ(qm::test::read_file(*list[1].resolved_path), "inside");
  EXPECT_EQ(list[2].resolved_path, std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(stage_root / "s"), fs::directory_iterator()), 1);
  auto info = cap.find("iMessage: staged attachments for upload");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(field_text(info[0], "copied"), "1");
  EXPECT_EQ(field_text(info[0], "copy_fail"), "2");
}

// The Mac's store records attachment names; one is read only when it is a regular file
// inside that home's Messages attachments folder: no absolute name, no climbing out,
// no link to a file or a folder elsewhere. A file swapped for a link after it was found
// is refused where staging opens it.
TEST(SmsAttachmentResolution, MacAttachmentsOnlyFromTheHomesAttachmentsFolder) {
  qm::test::TempDir home;
  qm::test::TempDir elsewhere;
  const fs::path att_dir = home / "Library/Messages/Attachments";
  qm::test::write_file(att_dir / "x/IMG.heic", "x");
  qm::test::write_file(att_dir / "y/swapped.jpg", "y");
  qm::test::write_file(elsewhere / "abs.png", "outside");
  qm::test::write_file(home / "outside.jpg", "in the home, not an attachment");
  fs::create_directories(att_dir / "folder.png");
  fs::create_symlink(elsewhere / "abs.png", att_dir / "x" / "link.png");
  fs::create_directory_symlink(elsewhere.path(), att_dir / "linked");
  struct Case {
    std::string recorded;
    bool found;
  };
  const Case cases[] = {
      {"~/Library/Messages/Attachments/x/IMG.heic", true},
      {"Library/Messages/Attachments/x/IMG.heic", true},
      {"~/Library/Messages/Attachments/y/swapped.jpg", true},
      {(elsewhere / "abs.png").string(), false},
      {(att_dir / "x/IMG.heic").string(), false},  // absolute, even inside
      {"/etc/passwd", false},
      {"~/../" + elsewhere.path().filename().string() + "/abs.png", false},
      {"~/Library/Messages/Attachments/../../../outside.jpg", false},
      {"~/outside.jpg", false},
      {"~/Library/Messages/Attachments/x/link.png", false},
      {"~/Library/Messages/Attachments/linked/abs.png", false},
      {"~/Library/Messages/Attachments/folder.png", false},
      {"~/Library/Messages/Attachments/x/none.jpg", false},
      {"", false},
  };
  std::vector<AttachmentDto> list;
  for (const auto& c : cases)
    list.push_back(att(static_cast<std::int64_t>(list.size()) + 1, c.recorded));
  logging::Capture cap;
  ASSERT_TRUE(resolve_mac_attachments(list, home.path()));
  std::size_t found = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].recorded);
    EXPECT_EQ(list[i].source_path.has_value(), cases[i].found);
    if (list[i].source_path) {
      ++found;
      EXPECT_TRUE(platform::path_is_inside(att_dir, *list[i].source_path));
    }
  }
  auto info = cap.find("Mac Messages resolve_attachments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(field_text(info[0], "resolved"), std::to_string(found));

  // Swapped for a link to a file elsewhere after it was found: not staged.
  fs::remove(att_dir / "y/swapped.jpg");
  fs::create_symlink(elsewhere / "abs.png", att_dir / "y/swapped.jpg");
  qm::test::TempDir stage;
  ASSERT_TRUE(materialize_attachments(list, stage / "s", platform::CancellationToken(), att_dir));
  std::size_t staged = 0;
  for (const auto& a : list) {
    if (!a.resolved_path) continue;
    ++staged;
    EXPECT_EQ(qm::test::read_file(*a.resolved_path), "x");
  }
  EXPECT_EQ(staged, 2u);
}

// A recorded path is the file's name as its file system holds it, not always UTF-8: the
// file is found and staged by those bytes (in a phone backup through the manifest, on the
// Mac under the home folder), while the name shown and sent is text.
TEST(SmsAttachmentResolution, APathThatIsNotUtf8IsFoundByItsBytes) {
  const std::string latin1 = "' || CAST(X'E9' AS TEXT) || '";  // one byte, ends a SQL text
  for (const bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "Mac home" : "phone backup");
    qm::test::TempDir root;
    qm::test::ScopedEnv home("HOME", (root / "home").string());
    const fs::path sms_db = root / "copy" / "sms.db";
    fs::create_directories(sms_db.parent_path());
    const std::string recorded =
        mac ? "~/Library/Messages/Attachments/a/caf" : "~/Library/SMS/Attachments/a/caf";
    exec_sql(sms_db, std::string(test::kModernSchema) +
                         "INSERT INTO message (ROWID, text) VALUES (1, 'x');"
                         "INSERT INTO message_attachment_join VALUES (1, 1);"
                         "INSERT INTO attachment VALUES (1, '" +
                         recorded + latin1 + ".jpg', NULL, 5, NULL);");
    std::optional<db::BackupFolder> backup;
    if (mac) {
      qm::test::write_file(root / "home/Library/Messages/Attachments/a/caf\xE9.jpg", "photo");
    } else {
      exec_sql(root / "Manifest.db", test::kManifestSchema);
      exec_sql(root / "Manifest.db", "INSERT INTO Files VALUES ('" + kIdA +
                                         "', 'MediaDomain', 'Library/SMS/Attachments/a/caf" +
                                         latin1 + ".jpg', 1, NULL);");
      qm::test::write_file(db::backup_file_path(root.path(), kIdA), "photo");
      auto opened = db::BackupFolder::open(root.path());
      ASSERT_TRUE(opened);
      backup.emplace(std::move(opened).value());
    }
    ParseOptions o;
    o.resolve_attachments = true;
    auto r = parse_from(backup ? &*backup : nullptr, sms_db, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->attachments.size(), 1u);
    const AttachmentDto& a = r->attachments[0];
    EXPECT_EQ(a.filename, "caf\xEF\xBF\xBD.jpg");
    EXPECT_EQ(a.mime_type, "image/jpeg");
    ASSERT_TRUE(a.source_path.has_value());

    qm::test::TempDir stage;
    ASSERT_TRUE(materialize_attachments(r->attachments, stage / "s", platform::CancellationToken(),
                                        r->attachments_root));
    ASSERT_TRUE(a.resolved_path.has_value());
    EXPECT_TRUE(platform::valid_utf8(*a.resolved_path)) << *a.resolved_path;
    EXPECT_EQ(qm::test::read_file(*a.resolved_path), "photo");
  }
}

TEST(SmsAttachmentStaging, NamesAreUniqueAndStayInside) {
  qm::test::TempDir src;
  qm::test::TempDir stage_root;
  fs::path stage = stage_root / "staging";
  qm::test::write_file(src / kIdA, "first");
  qm::test::write_file(src / kIdB, "second");
  qm::test::write_file(src / "mac.png", "mac");
  std::vector<AttachmentDto> list(5);
  // Two blobs whose ids share the first eight characters and whose names are equal.
  list[0] = att(1, "", "IMG_0042.HEIC");
  list[0].source_path = (src / kIdA).string();
  list[1] = att(2, "", "IMG_0042.HEIC");
  list[1].source_path = (src / kIdB).string();
  // A display name that tries to leave the staging folder.
  list[2] = att(3, "", "../../escape/../x.png");
  list[2].source_path = (src / "mac.png").string();
  list[3] = att(4, "", "no-source.png");
  list[4] = att(5, "", std::string(400, 'n') + ".jpeg");
  list[4].source_path = (src / "mac.png").string();
  ASSERT_TRUE(materialize_attachments(list, stage, platform::CancellationToken(), src.path()));

  std::set<std::string> names;
  for (const auto& a : list) {
    if (!a.source_path) {
      EXPECT_EQ(a.resolved_path, std::nullopt);
      continue;
    }
    ASSERT_TRUE(a.resolved_path.has_value()) << a.rowid;
    fs::path p(*a.resolved_path);
    EXPECT_EQ(p.parent_path(), stage) << *a.resolved_path;
    std::string name = p.filename().string();
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_LE(name.size(), 255u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(qm::test::read_file(*list[0].resolved_path), "first");
  EXPECT_EQ(qm::test::read_file(*list[1].resolved_path), "second");
  EXPECT_TRUE(fs::path(*list[0].resolved_path).filename().string().starts_with(kIdA + "_1_"));
  EXPECT_EQ(fs::path(*list[2].resolved_path).filename().string(), "mac3__.__._escape__._x.png");
  EXPECT_TRUE(list[4].resolved_path->ends_with(".jpeg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(stage), fs::directory_iterator()), 4);
}

TEST(SmsAttachmentStaging, NothingToStageCreatesNoFolder) {
  qm::test::TempDir root;
  std::vector<AttachmentDto> list{att(1, "x")};
  logging::Capture cap;
  ASSERT_TRUE(
      materialize_attachments(list, root / "staging", platform::CancellationToken(), root.path()));
  EXPECT_FALSE(fs::exists(root / "staging"));
  EXPECT_TRUE(cap.records().empty());
}

TEST(SmsAttachmentStaging, CancelledAndFailedCopies) {
  qm::test::TempDir src;
  qm::test::TempDir root;
  qm::test::write_file(src / "a.png", "a");
  std::vector<AttachmentDto> list{att(1, "", "a.png"), att(2, "", "b.png")};
  list[0].source_path = (src / "a.png").string();
  list[1].source_path = (src / "gone.png").string();  // vanished since resolution
  logging::Capture cap;
  ASSERT_TRUE(materialize_attachments(list, root / "s", platform::CancellationToken(), src.path()));
  EXPECT_TRUE(list[0].resolved_path.has_value());
  EXPECT_EQ(list[1].resolved_path, std::nullopt);
  auto info = cap.find("iMessage: staged attachments for upload");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(field_text(info[0], "copied"), "1");
  EXPECT_EQ(field_text(info[0], "copy_fail"), "1");

  platform::CancellationToken token;
  token.cancel();
  std::vector<AttachmentDto> again{att(1, "", "a.png")};
  again[0].source_path = (src / "a.png").string();
  auto r = materialize_attachments(again, root / "t", token, src.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(r.error().message(), "iMessage: while staging attachments");
  EXPECT_EQ(again[0].resolved_path, std::nullopt);
}

TEST(Attachments, NormalizeRecordedPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~/Library/SMS/Attachments/0a/10/X/IMG_0001.HEIC",
       "Library/SMS/Attachments/0a/10/X/IMG_0001.HEIC"},
      {"/var/mobile/Library/SMS/Attachments/0a/10/X/IMG_0001.HEIC",
       "Library/SMS/Attachments/0a/10/X/IMG_0001.HEIC"},
      {"~/~/Library/x", "Library/x"},
      {"~//var/mobile/Library/x", "Library/x"},
      {"~/", ""},
      {"/var/mobile/", ""},
      {"/private/var/mobile/Library/x", "/private/var/mobile/Library/x"},
      {"~/LIBRARY/X", "LIBRARY/X"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::parse
