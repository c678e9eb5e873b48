#pragma once
// The folders whose images the page may load through the bridge (thumbnails). A
// request names a path; it is served only when, after every symbolic link and ".."
// is resolved, it is a regular image file inside one of the widened folders.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/expected.h"

namespace qm::shell {

struct LocalFile {
  std::string content;
  std::string content_type;
};

struct LocalFileError {
  int status;  // 403 outside the scope or not an image, 404 missing, 413 too large
  std::string message;
};

class LocalScope {
 public:
  static constexpr std::uintmax_t kMaxBytes = 64ull << 20;

  void allow(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> allowed() const;
  // Reads the file when the request is inside the scope.
  platform::Expected<LocalFile, LocalFileError> read_image(const std::string& requested) const;

 private:
  bool inside_scope(const std::filesystem::path& canonical) const;
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace qm::shell
