#include "shell/local_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// The image type that a file's leading bytes announce, or nothing. Files are typed by
// content, not by name: a phone backup's files have no extension, and a database or
// any other file under an allowed folder must never be served as an image. SVG is not
// among them: opened as a page it could run script.
std::optional<std::string_view> sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
    return "image/tiff";
  if (starts("BM") && b.size() >= 14) return "image/bmp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    for (std::string_view heif : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == heif) return "image/heic";
    }
    if (brand == "avif") return "image/avif";
  }
  return std::nullopt;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void LocalScope::allow(const fs::path& dir) {
  std::lock_guard lock(mu_);
  const fs::path d = dir.lexically_normal();
  if (std::find(dirs_.begin(), dirs_.end(), d) == dirs_.end()) dirs_.push_back(d);
}

std::vector<fs::path> LocalScope::allowed() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

bool LocalScope::inside_scope(const fs::path& canonical) const {
  for (const auto& d : allowed()) {
    std::error_code ec;
    // The widened folder may itself be reached through a link; compare real paths.
    const fs::path real = fs::canonical(d, ec);
    if (ec) continue;
    if (platform::path_is_inside(real, canonical)) return true;
  }
  return false;
}

platform::Expected<LocalFile, LocalFileError> LocalScope::read_image(
    const std::string& requested) const {
  using E = LocalFileError;
  const fs::path p(requested);
  if (requested.empty() || !p.is_absolute()) return E{403, "not an absolute path"};
  std::error_code ec;
  const fs::path canonical = fs::canonical(p, ec);
  if (ec) return E{404, "no such file"};
  if (!inside_scope(canonical)) return E{403, "outside the allowed folders"};

  // Open without following a link, then check the opened file's real path again: a
  // component swapped for a link after the check above cannot lead outside.
  Fd f;
  f.fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return E{404, "no such file"};
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(f.fd), ec);
  if (ec || !inside_scope(opened)) return E{403, "outside the allowed folders"};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return E{403, "not a regular file"};
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxBytes) return E{413, "file too large"};

  LocalFile out;
  out.content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.content.size()) {
    const ssize_t n = ::read(f.fd, out.content.data() + got, out.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E{404, "file could not be read"};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.content.resize(got);
  const auto type = sniff_image_type(out.content);
  if (!type) return E{403, "not an image"};
  out.content_type = std::string(*type);
  return out;
}

}  // namespace qm::shell
