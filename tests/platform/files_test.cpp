// Opening the files of a folder someone else fills (a phone backup): only regular files
// that are not links and really lie in it, checked on what was opened.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/http_client.h"
#include "support/test_env.h"

namespace qm::platform {
namespace {
namespace fs = std::filesystem;

struct FolderOfOthers : ::testing::Test {
  test::TempDir dir;
  fs::path backup = dir / "backup";
  fs::path outside = dir / "private.txt";
  void SetUp() override {
    fs::create_directories(backup / "ab");
    fs::create_directories(dir / "elsewhere");
    test::write_file(backup / "ab" / "photo", "photo bytes");
    test::write_file(outside, "private text");
    test::write_file(dir / "elsewhere" / "photo", "outside photo");
  }
};

TEST_F(FolderOfOthers, OnlyRegularFilesThatStayInsideOpen) {
  fs::create_symlink(outside, backup / "ab" / "to_outside");
  fs::create_symlink(backup / "ab" / "photo", backup / "ab" / "to_inside");
  fs::create_symlink(dir / "elsewhere", backup / "cd");
  ASSERT_EQ(::mkfifo((backup / "ab" / "fifo").c_str(), 0600), 0);
  fs::create_symlink(backup, dir / "backup_link");
  struct Case {
    const char* name;
    fs::path root;
    fs::path file;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"regular file", backup, backup / "ab" / "photo", 0},
      {"backup named through a link", dir / "backup_link", dir / "backup_link" / "ab" / "photo", 0},
      {"link to a file outside", backup, backup / "ab" / "to_outside", ELOOP},
      {"link to a file inside", backup, backup / "ab" / "to_inside", ELOOP},
      {"folder linked out of the backup", backup, backup / "cd" / "photo", EACCES},
      {"fifo", backup, backup / "ab" / "fifo", EINVAL},
      {"folder", backup, backup / "ab", EINVAL},
      {"missing", backup, backup / "ab" / "gone", ENOENT},
      {"no folder given, link", {}, backup / "ab" / "to_outside", ELOOP},
      {"no folder given, linked folder", {}, backup / "cd" / "photo", 0},
  };
  // One look per folder for the whole list, as the readers of a backup use it: what it
  // remembers of a folder must not change any answer.
  std::map<fs::path, FilesInside> looks;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " (round " + std::to_string(round) + ")");
      auto& look = looks.try_emplace(c.root, c.root).first->second;
      const auto found = look.regular_file(c.file);
      EXPECT_EQ(found ? 0 : found.error().value(), c.error) << found.error().message();
      if (found) {
        EXPECT_EQ(*found, fs::file_size(c.file));
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FileInside::open(c.root, c.file);
    EXPECT_EQ(is_regular_file_inside(c.root, c.file), c.error == 0);
    if (c.error == 0) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->size(), fs::file_size(c.file));
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().value(), c.error) << f.error().message();

    // Copying and sending refuse it the same way.
    const fs::path copy = dir / "copy";
    auto copied = copy_file_via_temp(c.file, copy, c.root.empty() ? backup : c.root);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().value(), c.error);
    EXPECT_FALSE(fs::exists(copy));
    auto sent = OpenedFile::open_inside(c.root, c.file);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_errno, c.error) << sent.error().text;
  }
}

// A file checked and then swapped for a link: what is read, hashed or sent is the file
// that was opened, and a later open refuses the link.
TEST_F(FolderOfOthers, FileSwappedForALinkAfterTheCheck) {
  const fs::path photo = backup / "ab" / "photo";
  auto held = FileInside::open(backup, photo);
  ASSERT_TRUE(held);
  auto sending = OpenedFile::open_inside(backup, photo);
  ASSERT_TRUE(sending);
  fs::remove(photo);
  fs::create_symlink(outside, photo);

  EXPECT_EQ(read_whole_file(held->held_path()).value_or(""), "photo bytes");
  auto stream = sending->stream();
  std::string sent(64, '\0');
  auto n = stream.read(sent.data(), sent.size());
  ASSERT_TRUE(n);
  sent.resize(*n);
  EXPECT_EQ(sent, "photo bytes");

  EXPECT_FALSE(FileInside::open(backup, photo));
  EXPECT_FALSE(OpenedFile::open_inside(backup, photo));
  EXPECT_FALSE(copy_file_via_temp(photo, dir / "copy", backup));
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

}  // namespace
}  // namespace qm::platform
