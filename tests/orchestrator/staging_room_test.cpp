// Staging the files of a run (iMessage attachments, WhatsApp media) into a folder on a
// small file system of the test's own: one file larger than the room left is set aside
// and the rest are staged, while a disk full for everything still ends the staging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "orchestrator/run_support.h"
#include "parse/attachments.h"
#include "platform/files.h"
#include "support/small_fs.h"
#include "support/test_env.h"
#include "upload/sync_state.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_run_steps.h"

namespace qm::orchestrator {
namespace {

namespace fs = std::filesystem;

// What one source's staging made of a list of backup files.
struct Staged {
  Result<void> result;
  std::vector<std::optional<std::string>> copies;  // per file, its staged copy
};

struct Source {
  const char* name;
  const char* disk_full_context;  // in the text of the error a full disk gives
  std::function<Staged(const std::vector<fs::path>& files, const fs::path& backup,
                       const fs::path& staging)>
      stage;
};

const Source kSources[] = {
    {"iMessage attachments", "staging iMessage attachments",
     [](const std::vector<fs::path>& files, const fs::path& backup, const fs::path& staging) {
       std::vector<parse::AttachmentDto> list(files.size());
       for (std::size_t i = 0; i < files.size(); ++i) {
         list[i].rowid = static_cast<std::int64_t>(i + 1);
         list[i].filename = files[i].filename().string();
         list[i].source_path = files[i].string();
       }
       Staged out{parse::materialize_attachments(list, staging, {}, backup), {}};
       for (const auto& a : list) out.copies.push_back(a.resolved_path);
       return out;
     }},
    {"WhatsApp media", "staging WhatsApp media",
     [](const std::vector<fs::path>& files, const fs::path&, const fs::path& staging) {
       std::vector<whatsapp::WaMediaItemDto> items(files.size());
       for (std::size_t i = 0; i < files.size(); ++i) {
         items[i].z_pk = static_cast<std::int64_t>(i + 1);
         items[i].message = items[i].z_pk;
         items[i].local_path = "Media/" + files[i].filename().string();
         items[i].backup_file = files[i].string();
       }
       Staged out{whatsapp::wa_parser::materialize_media(items, staging, {}), {}};
       for (const auto& i : items) out.copies.push_back(i.staged_file);
       return out;
     }},
};

// A backup file as a backup lays it out ("<backup>/<two characters>/<name>"): `bytes`
// of content, or a file of that size with no content written (no disk space taken).
fs::path backup_file(const fs::path& backup, const std::string& name, std::size_t bytes,
                     bool sparse = false) {
  const fs::path p = backup / "ab" / name;
  if (sparse) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  } else {
    test::write_file(p, std::string(bytes, name[0]));
  }
  return p;
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// On a file system of 4 MiB: a file of 8 MiB (taking no disk space in the backup, as a
// sparse file) is set aside before any of it is written, and the files before and after
// it are staged whole. With less than the staging floor left, a small file that does not
// fit either means the disk is full for everything: the staging ends with the disk-full
// error, as a run that cannot stage anything must.
TEST(StagingRoom, OneFileTooLargeIsSetAsideAndADiskFullForEverythingEndsTheStaging) {
  const auto small = test::small_fs("size=4m");
  if (!small) return;
  struct File {
    const char* name;
    std::size_t bytes;
    bool sparse;
    bool staged;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<std::size_t> room_left;  // the rest of the file system filled first
    bool disk_full;
  };
  const Case cases[] = {
      {"one file larger than the room",
       {{"a.jpg", 64 << 10, false, true},
        {"big.mov", 8 << 20, true, false},
        {"c.jpg", 64 << 10, false, true}},
       std::nullopt,
       false},
      {"disk full for everything", {{"a.jpg", 700 << 10, false, false}}, 512 << 10, true},
  };
  for (const Case& c : cases) {
    for (const Source& source : kSources) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      test::TempDir backup;
      std::vector<fs::path> files;
      for (const File& f : c.files)
        files.push_back(backup_file(backup.path(), f.name, f.bytes, f.sparse));
      const fs::path filler = *small / "filler";
      if (c.room_left) {
        const auto free = platform::free_space(*small);
        ASSERT_TRUE(free.has_value());
        test::write_file(filler, std::string(*free - *c.room_left, 'f'));
      }
      const fs::path staging = *small / source.name;
      const Staged got = source.stage(files, backup.path(), staging);
      if (c.disk_full) {
        ASSERT_FALSE(got.result);
        EXPECT_EQ(std::string(got.result.error().code()), error::code::kIoDiskFull);
        EXPECT_NE(got.result.error().message().find(source.disk_full_context), std::string::npos)
            << got.result.error().message();
      } else {
        ASSERT_TRUE(got.result) << got.result.error().fmt();
      }
      ASSERT_EQ(got.copies.size(), files.size());
      std::size_t staged = 0;
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(got.copies[i].has_value(), c.files[i].staged) << files[i];
        if (!got.copies[i]) continue;
        ++staged;
        EXPECT_EQ(test::read_file(*got.copies[i]), test::read_file(files[i]));
      }
      // Nothing of a file not staged is left behind.
      EXPECT_EQ(files_under(staging), staged);
      fs::remove_all(staging);
      fs::remove(filler);
    }
  }
}

// What the staging set aside, as a run sees it: a file of a kind the upload takes holds
// its message's chat open (no window of it is shown held, not even one closed before)
// and is counted; one of a kind never sent (a video) is neither.
const platform::UtcTime kMessageTime{std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)};
const std::string kWindowFrom = "2024-01-01T00:00:00Z";
const std::string kWindowTo = "2024-06-01T00:00:00Z";
upload::CoverageWindows closed_windows(const std::vector<std::string>& chats) {
  upload::CoverageWindows out;
  for (const auto& c : chats)
    out[c].push_back({*platform::parse_rfc3339(kWindowFrom), *platform::parse_rfc3339(kWindowTo)});
  return out;
}

TEST(StagingRoom, SetAsideImessageFilesHoldTheirChatsOpen) {
  parse::ParseResult r;
  r.chats = {
      {1, "photo-chat", {}, 0, {}}, {2, "video-chat", {}, 0, {}}, {3, "staged-chat", {}, 0, {}}};
  auto message = [](std::int64_t id, std::int64_t chat, std::int64_t attachment) {
    parse::MessageDto m;
    m.rowid = id;
    m.chat_id = chat;
    m.date = std::chrono::floor<std::chrono::seconds>(kMessageTime);
    m.attachment_ids = {attachment};
    return m;
  };
  r.messages = {message(1, 1, 10), message(2, 2, 20), message(3, 3, 30)};
  auto attachment = [](std::int64_t id, const char* name, bool staged) {
    parse::AttachmentDto a;
    a.rowid = id;
    a.filename = name;
    a.source_path = std::string("/backup/ab/") + name;
    if (staged) a.resolved_path = std::string("/staging/") + name;
    return a;
  };
  r.attachments = {attachment(10, "IMG_1.JPG", false), attachment(20, "clip.mov", false),
                   attachment(30, "IMG_3.JPG", true)};
  upload::UnheldMessages unheld(closed_windows({"photo-chat", "video-chat", "staged-chat"}));
  EXPECT_EQ(hold_open_unstaged(r, unheld), 1u);
  EXPECT_FALSE(unheld.holds("photo-chat", kWindowFrom, kWindowTo));
  EXPECT_TRUE(unheld.holds("video-chat", kWindowFrom, kWindowTo));
  EXPECT_TRUE(unheld.holds("staged-chat", kWindowFrom, kWindowTo));
}

TEST(StagingRoom, SetAsideWhatsAppMediaHoldTheirChatsOpen) {
  whatsapp::WaParseResult r;
  const char* chats[] = {"photo@s.whatsapp.net", "video@s.whatsapp.net", "staged@s.whatsapp.net",
                         "preview@s.whatsapp.net"};
  for (std::int64_t i = 0; i < 4; ++i) {
    whatsapp::WaSessionDto s;
    s.z_pk = i + 1;
    s.contact_jid = chats[i];
    r.sessions.push_back(s);
    whatsapp::WaMessageDto m;
    m.z_pk = 100 + i;
    m.chat_session = i + 1;
    m.date = kMessageTime;
    m.message_type = i == 3 ? 7 : 1;  // the last one a link whose preview is no medium
    m.media_item = 200 + i;
    r.messages.push_back(m);
    whatsapp::WaMediaItemDto item;
    item.z_pk = 200 + i;
    item.message = m.z_pk;
    item.local_path = i == 1 ? "Media/clip.mp4" : "Media/photo.jpg";
    item.backup_file = "/backup/ab/" + std::to_string(i);
    if (i == 2) item.staged_file = "/staging/photo.jpg";
    r.media_items.push_back(item);
  }
  const whatsapp::UnstagedMedia unstaged = whatsapp::unstaged_media(r);
  EXPECT_EQ(unstaged.files, 1u);
  ASSERT_EQ(unstaged.messages.size(), 1u);
  EXPECT_EQ(unstaged.messages[0].first, chats[0]);
  EXPECT_EQ(unstaged.messages[0].second, kMessageTime);
  EXPECT_EQ(unstaged.keys, (std::vector<whatsapp::WaCheckpointStore::MessageKey>{{chats[0], 100}}));
}

}  // namespace
}  // namespace qm::orchestrator
