#include "device/disk_space.h"

#include <gtest/gtest.h>

#include "device/commands.h"
#include "support/test_env.h"

namespace qm::device {
namespace {

TEST(DeviceValidateUdid, Table) {
  struct Case {
    std::string udid;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), nullptr},
      {std::string(65, 'a'), "invalid UDID: wrong length"},
      {"", "invalid UDID: wrong length"},
      {"-00008030", "invalid UDID: leading dash"},
      {"00008030-001A2B3C4D5E6F70", nullptr},
      {"0123456789abcdefABCDEF0123456789abcdef01", nullptr},
      {"0000 8030", "invalid UDID: non-hex characters"},
      {"0000g030", "invalid UDID: non-hex characters"},
      {"00008030\xc3\xa9", "invalid UDID: non-hex characters"},
      {"--", "invalid UDID: leading dash"},
      {"abc;rm", "invalid UDID: non-hex characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_udid(c.udid);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.udid;
    } else {
      ASSERT_FALSE(r.has_value()) << c.udid;
      EXPECT_EQ(r.error().message(), c.error) << c.udid;
      EXPECT_STREQ(r.error().code(), "device.unspecified");
      EXPECT_EQ(r.error().kind(), error::Kind::Device);
    }
  }
}

TEST(DeviceMountSelection, LongestComponentPrefixLaterWins) {
  const auto mounts = parse_mount_table(
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /mnt/data ext4 rw 0 0\n"
      "/dev/sdc1 /mnt/dat ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/My\\040Disk ext4 rw 0 0\n"
      "tmpfs /mnt/data tmpfs rw 0 0\n");
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[4].mount_point, "/mnt/My Disk");
  struct Case {
    const char* probe;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"/mnt/data/backups", 5},  // second volume below "/", the later of two equal mount points
      {"/mnt/database", 1},      // "/mnt/data" is not a component prefix of "/mnt/database"
      {"/mnt/dat/x", 3},        {"/mnt/My Disk/b", 4}, {"/home/u", 1}, {"/", 1},
  };
  for (const auto& c : cases) {
    auto idx = select_mount(mounts, c.probe);
    ASSERT_TRUE(idx.has_value()) << c.probe;
    EXPECT_EQ(*idx, c.want) << c.probe;
  }
  EXPECT_FALSE(select_mount(parse_mount_table("none /proc proc rw 0 0\n"), "/home").has_value());
}

TEST(DeviceDiskSpace, MissingPathMeasuredOnNearestExistingParent) {
  test::TempDir tmp;
  const auto missing = tmp.path() / "not" / "yet" / "there";
  EXPECT_EQ(nearest_existing(missing), tmp.path());
  auto a = disk_space_for(missing);
  auto b = disk_space_for(tmp.path());
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value());
  EXPECT_GT(a->total_bytes, 0u);
  EXPECT_EQ(a->total_bytes, b->total_bytes);
  EXPECT_LE(a->free_bytes, a->total_bytes);
  auto checked = disk_space_checked(missing);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->total_bytes, a->total_bytes);
}

}  // namespace
}  // namespace qm::device
