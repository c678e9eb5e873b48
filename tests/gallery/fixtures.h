#pragma once
// Generated phone backups with photo libraries (tests/standin/gen_backup.py) and the
// expected file that says what a correct reader finds in them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/files.h"

namespace qm::test {

struct PhotoFixture {
  std::filesystem::path root;  // the backup folder (holds Manifest.db)
  nlohmann::json expected;     // the whole expected file
  const nlohmann::json& photos() const { return expected["photos"]; }
};

// A photo library of iOS 13 or older: its photos in ZGENERICASSET, a schema the readers
// refuse as too old to read.
inline const char* kIos13PhotosSchema =
    "CREATE TABLE ZGENERICASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR, ZDATECREATED "
    "TIMESTAMP, ZFILENAME VARCHAR, ZDIRECTORY VARCHAR, ZTRASHEDSTATE INTEGER, ZHIDDEN INTEGER, "
    "ZKIND INTEGER);"
    "INSERT INTO ZGENERICASSET VALUES (1, 'u1', 600000000, 'IMG_0001.JPG', 'DCIM/100APPLE', 0, 0, "
    "0);";

// Runs the generator into `out` with the photo library and `args`.
inline PhotoFixture generate_photos(const std::filesystem::path& out, const std::string& args) {
  std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                    "/tests/standin/gen_backup.py' --out '" + out.string() +
                    "' --messages 10 --with-photos " + args + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    if (e.path().string().ends_with(".expected.json")) {
      auto text = platform::read_whole_file(e.path());
      auto j = nlohmann::json::parse(*text);
      return PhotoFixture{j["paths"]["root"].get<std::string>(), std::move(j)};
    }
  }
  ADD_FAILURE() << "no expected file in " << out;
  return {};
}

}  // namespace qm::test
