#include "media/retry_stage.h"

#include <gtest/gtest.h>

#include <set>

#include "logging/log.h"
#include "support/small_fs.h"
#include "support/test_env.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;

struct StageEnv {
  test::TempDir tmp;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  fs::path dir() const {
    return tmp.path() / "config" / "com.harborvale.quillmark" / "retry_media";
  }
};

TEST(RetryStage, StagedNamesAndKeys) {
  StageEnv env;
  test::write_file(env.tmp / "IMG 1.HEIC", "heic");
  auto staged = stage_file((env.tmp / "IMG 1.HEIC").string(), "im_17");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(fs::path(*staged), env.dir() / "im_17_IMG 1.HEIC");
  EXPECT_EQ(test::read_file(*staged), "heic");
  EXPECT_TRUE(fs::exists(env.tmp / "IMG 1.HEIC"));  // the source stays

  EXPECT_EQ(safe_stage_key("wa_12_1234@s.whatsapp.net"), "wa_12_1234_s_whatsapp_net");
  EXPECT_EQ(safe_stage_key("a b/c.d-e_f\u00e9g"), "a_b_c_d-e_f_g");

  // Already staged: returned unchanged, not copied again.
  EXPECT_EQ(stage_file(*staged, "im_99"), staged);
  EXPECT_FALSE(fs::exists(env.dir() / "im_99_im_17_IMG 1.HEIC"));

  // The same key and file twice: one file holding the second copy.
  test::write_file(env.tmp / "IMG 1.HEIC", "second");
  EXPECT_EQ(stage_file((env.tmp / "IMG 1.HEIC").string(), "im_17"), staged);
  EXPECT_EQ(test::read_file(*staged), "second");
}

// A copy gets its staged name only once complete: a copy that fails part-way (here the
// staging folder's file system runs out of room in the middle of it) leaves the earlier
// staged copy whole and no partial file behind.
TEST(RetryStage, ACopyThatFailsMidwayNeverReplacesTheStagedFile) {
  const auto small = test::small_fs("size=1m");
  if (!small) return;
  test::TempDir tmp;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (*small / "config").string()};
  const fs::path dir = *small / "config" / "com.harborvale.quillmark" / "retry_media";
  const std::string key = "im_u-1_0011223344556677_9";
  const fs::path staged = dir / (key + "_big.bin");
  test::write_file(staged, "complete copy");
  test::write_file(tmp.path() / "big.bin", std::string(3 << 20, 'x'));
  EXPECT_FALSE(stage_file((tmp.path() / "big.bin").string(), key).has_value());
  EXPECT_EQ(test::read_file(staged), "complete copy");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Attachment ids repeat across accounts and phones: the owner and the backup are in the
// copy's name, so two owners' copies of the same id and file name live side by side.
TEST(RetryStage, OwnersOfTheSameItemGetTheirOwnCopies) {
  StageEnv env;
  test::write_file(env.tmp / "a" / "IMG_1.HEIC", "ann phone 1");
  test::write_file(env.tmp / "b" / "IMG_1.HEIC", "ann phone 2");
  test::write_file(env.tmp / "c" / "IMG_1.HEIC", "bob phone 1");
  const auto ann1 = owner_stage_key("im", "ann", "/backups/phone1", "17");
  const auto ann2 = owner_stage_key("im", "ann", "/backups/phone2", "17");
  const auto bob1 = owner_stage_key("im", "bob", "/backups/phone1", "17");
  EXPECT_EQ(ann1, owner_stage_key("im", "ann", "/backups/phone1", "17"));
  EXPECT_TRUE(ann1.starts_with("im_ann_")) << ann1;
  EXPECT_TRUE(ann1.ends_with("_17")) << ann1;
  auto a = stage_file((env.tmp / "a" / "IMG_1.HEIC").string(), ann1);
  auto b = stage_file((env.tmp / "b" / "IMG_1.HEIC").string(), ann2);
  auto c = stage_file((env.tmp / "c" / "IMG_1.HEIC").string(), bob1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::set<std::string>({*a, *b, *c}).size(), 3u);
  EXPECT_EQ(test::read_file(*a), "ann phone 1");
  EXPECT_EQ(test::read_file(*b), "ann phone 2");
  EXPECT_EQ(test::read_file(*c), "bob phone 1");
  remove_staged(*b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*c));
}

TEST(RetryStage, MissingSourceGivesNoneAndAWarning) {
  StageEnv env;
  logging::Capture cap;
  EXPECT_FALSE(stage_file((env.tmp / "gone.jpg").string(), "im_1").has_value());
  EXPECT_EQ(
      cap.find("retry_stage: copy to persistent staging failed; keeping original path").size(), 1u);
  EXPECT_FALSE(stage_file("/", "im_1").has_value());
}

TEST(RetryStage, RemoveDeletesOnlyInsideTheStagingFolder) {
  StageEnv env;
  test::write_file(env.tmp / "src.jpg", "x");
  auto staged = stage_file((env.tmp / "src.jpg").string(), "im_1");
  ASSERT_TRUE(staged.has_value());

  // A sibling folder whose name only begins with "retry_media" is outside.
  const fs::path sibling = env.dir().parent_path() / "retry_media2" / "f.jpg";
  test::write_file(sibling, "keep");
  remove_staged(sibling.string());
  EXPECT_TRUE(fs::exists(sibling));

  // ".." out of the folder is outside too, whatever the text prefix says.
  const fs::path escape = env.dir() / ".." / "retry_media2" / "f.jpg";
  remove_staged(escape.string());
  EXPECT_TRUE(fs::exists(sibling));

  // A link inside the folder that leads out: only the link goes, never its target.
  const fs::path outside = env.tmp / "precious.jpg";
  test::write_file(outside, "precious");
  fs::create_directory_symlink(env.tmp.path(), env.dir() / "sub");
  remove_staged((env.dir() / "sub" / "precious.jpg").string());
  EXPECT_TRUE(fs::exists(outside));

  remove_staged((env.tmp / "src.jpg").string());  // a source file is never deleted
  EXPECT_TRUE(fs::exists(env.tmp / "src.jpg"));

  logging::Capture cap;
  remove_staged(*staged);
  EXPECT_FALSE(fs::exists(*staged));
  remove_staged(*staged);  // already gone: no failure, no log line
  EXPECT_TRUE(cap.find("retry_stage: staged-file delete failed").empty());
}

TEST(RetryStage, UncreatableFolderGivesNone) {
  test::TempDir tmp;
  test::write_file(tmp / "config", "a file where the folder should be");
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "config").string());
  logging::Capture cap;
  EXPECT_FALSE(retry_media_dir().has_value());
  test::write_file(tmp / "src.jpg", "x");
  EXPECT_FALSE(stage_file((tmp / "src.jpg").string(), "im_1").has_value());
  EXPECT_EQ(cap.find("retry_stage: cannot create staging dir").size(), 2u);
}

TEST(RetryStageUploadName, Table) {
  struct Case {
    const char* source;
    const char* sent;
    const char* fallback;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"IMG_1.HEIC", "/tmp/x/IMG_1.jpg", "42", "IMG_1.jpg"},
      {"", "/tmp/x/a.JPG", "42", "42.jpg"},
      {"IMG_0001.HEIC", "/tmp/x/IMG_0001_optimized", "7", "IMG_0001.heic"},
      {"notes", "/tmp/x/notes", "7", "notes"},
      {"clip.MOV", "/tmp/x/clip.MOV", "7", "clip.mov"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_upload_filename(c.source, c.sent, c.fallback), c.want) << c.source;
}

}  // namespace
}  // namespace qm::media
