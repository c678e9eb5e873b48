#include "shell/local_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/assets.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

bool is_image_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // SVG is left out on purpose: opened as a page it could run script.
  static constexpr std::array<std::string_view, 11> kExt = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp", ".tif", ".tiff", ".avif"};
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

bool is_within(const fs::path& child, const fs::path& dir) {
  auto c = child.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++c) {
    if (d->empty()) continue;  // trailing separator
    if (c == child.end() || *c != *d) return false;
  }
  return true;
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
    if (is_within(canonical, real)) return true;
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
  if (!is_image_extension(canonical)) return E{403, "not an image"};

  // Open without following a link, then check the opened file's real path again: a
  // component swapped for a link after the check above cannot lead outside.
  Fd f;
  f.fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return E{404, "no such file"};
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(f.fd), ec);
  if (ec || !inside_scope(opened) || !is_image_extension(opened))
    return E{403, "outside the allowed folders"};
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
  out.content_type = std::string(content_type_for(opened.string()));
  return out;
}

}  // namespace qm::shell
