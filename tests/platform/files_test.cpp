// Opening the files of a folder someone else fills (a phone backup): only regular files
// that are not links and really lie in it, checked on what was opened.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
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

// A file that grows after it was opened (someone keeps writing to it) is copied as it
// was when opened: the copy never grows past the size the checks before it saw.
TEST_F(FolderOfOthers, ACopyEndsAtTheSizeTheFileHadWhenOpened) {
  const fs::path photo = backup / "ab" / "photo";
  auto held = FileInside::open(backup, photo);
  ASSERT_TRUE(held);
  {
    std::FILE* more = std::fopen(photo.c_str(), "ab");
    ASSERT_NE(more, nullptr);
    std::fputs(" and more written since", more);
    std::fclose(more);
  }
  ASSERT_TRUE(copy_file_via_temp(*held, dir / "copy"));
  EXPECT_EQ(test::read_file(dir / "copy"), "photo bytes");
}

// Under the usual file-creation mask (022), which leaves what a program makes open to
// every user: what the writers make is their user's alone.
TEST(PrivateFiles, WhatTheWritersMakeIsTheirUsersAlone) {
  test::TempDir dir;
  test::ScopedUmask usual(022);
  const fs::path shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(shared / "a" / "b"));
  test::write_file(dir / "source", "bytes");
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
  };
  const Case cases[] = {
      {"write_whole_file", [](const fs::path& p) { return write_whole_file(p, "x").has_value(); }},
      {"write_file_atomic",
       [](const fs::path& p) { return write_file_atomic(p, p.string() + ".t", "x").has_value(); }},
      {"write_file_via_temp",
       [](const fs::path& p) { return write_file_via_temp(p, "x").has_value(); }},
      {"copy_file_via_temp",
       [&](const fs::path& p) { return copy_file_via_temp(dir / "source", p).has_value(); }},
      {"create_private_file", [](const fs::path& p) { return create_private_file(p).has_value(); }},
      {"open_private_file (append)",
       [](const fs::path& p) {
         std::FILE* f = open_private_file(p, true);
         return f != nullptr && std::fclose(f) == 0;
       }},
      {"open_private_file (new)",
       [](const fs::path& p) {
         std::FILE* f = open_private_file(p, false);
         return f != nullptr && std::fclose(f) == 0;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = shared / "a" / "b" / ("file" + std::to_string(n++));
    ASSERT_TRUE(c.make(p));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // New folders are private; one that was there is left as it was.
  EXPECT_EQ(test::open_to_others(shared), std::vector<std::string>{". 0755"});

  // Something already there is not changed by create_private_file.
  test::write_file(dir / "kept", "kept");
  fs::permissions(dir / "kept", fs::perms(0644));
  ASSERT_TRUE(create_private_file(dir / "kept"));
  EXPECT_EQ(test::read_file(dir / "kept"), "kept");
  EXPECT_EQ(fs::status(dir / "kept").permissions() & fs::perms::all, fs::perms(0644));
}

// What an earlier version left open is made private; links are neither followed nor
// changed, and nothing of another user's is touched.
TEST(PrivateFiles, MakePrivateTakesOthersOutOfATree) {
  test::TempDir dir;
  test::ScopedUmask usual(022);
  const fs::path tree = dir / "tree";
  test::write_file(tree / "logs" / "quillmark.2025-01-01", "line");
  test::write_file(tree / "settings.json", "{}");
  test::write_file(tree / "tool", "#!/bin/sh");
  fs::permissions(tree / "tool", fs::perms(0755));
  fs::permissions(tree / "logs", fs::perms(0777));
  test::write_file(dir / "outside" / "file", "not ours to change");
  fs::create_symlink(dir / "outside" / "file", tree / "link_to_file");
  fs::create_directory_symlink(dir / "outside", tree / "link_to_folder");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    test::write_file(tree / "theirs", "another user's");
    ASSERT_EQ(::chown((tree / "theirs").c_str(), 65534, 65534), 0);
  }

  // Only the folder itself, then everything in it.
  EXPECT_EQ(make_private(tree, false), 1u);
  EXPECT_EQ(fs::status(tree).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tree / "settings.json").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(make_private(tree, true), 4u);
  std::vector<std::string> still_open;
  if (root) still_open.push_back("theirs 0644");
  EXPECT_EQ(test::open_to_others(tree), still_open);
  EXPECT_EQ(fs::status(tree / "tool").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::open_to_others(dir / "outside"),
            (std::vector<std::string>{". 0755", "file 0644"}));
  EXPECT_EQ(test::read_file(tree / "settings.json"), "{}");
  EXPECT_EQ(make_private(tree, true), 0u);
}

}  // namespace
}  // namespace qm::platform
