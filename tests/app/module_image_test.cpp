// Loading a module the program carries: whatever is wrong with the image, the caller gets
// an error naming the module and what went wrong, never a crash.
#include "app/module_image.h"

#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// The file of a library this process has loaded whose name holds `part`, or "".
std::string loaded_library(const char* part) {
  struct Search {
    const char* part;
    std::string found;
  } search{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr &&
            std::string(info->dlpi_name).find(s->part) != std::string::npos) {
          s->found = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

TEST(ModuleImage, AnImageThatCannotBeLoadedGivesAnErrorNamingTheModule) {
  struct Case {
    const char* label;
    std::string image;
    const char* says;
  };
  std::vector<Case> cases = {
      {"no image", "", "this program carries no image module"},
      {"not a shared object", std::string(4096, 'x'), "cannot load the image module"},
  };
  // A module built to take the core from the program: this test's process exports none
  // of the core's functions, as a program built without them would not.
  const fs::path built = fs::path(QM_BINARY_DIR) / "quillmark-images.so";
  if (fs::exists(built))
    cases.push_back({"a function it needs is missing", test::read_file(built), "undefined symbol"});
  // A library that loads but has no entry function.
  const std::string zlib = loaded_library("libz.so");
  if (!zlib.empty())
    cases.push_back({"no entry function", test::read_file(zlib),
                     "the image module has no quillmark_image_calls"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entry = load_module_entry("image module", c.image, "quillmark_image_calls");
    ASSERT_FALSE(entry);
    EXPECT_NE(entry.error().message().find(c.says), std::string::npos) << entry.error().message();
  }
}

}  // namespace
}  // namespace qm::app
