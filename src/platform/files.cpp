#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

namespace qm::platform {
namespace {
std::error_code last_error() {
  return {errno, std::system_category()};
}

Expected<void, std::error_code> write_fd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{last_error()};
    }
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

// Reads from `fd` until its end or `max_bytes`, then closes it.
Expected<std::string, std::error_code> read_and_close(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return Unexpected{ec};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected{last_error()};
  return read_and_close(fd, std::numeric_limits<std::size_t>::max());
}

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& p,
                                                         std::size_t max_bytes) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Unexpected{last_error()};
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::error_code(EINVAL, std::system_category());
  }
  if (ec) {
    ::close(fd);
    return Unexpected{ec};
  }
  return read_and_close(fd, max_bytes);
}

Expected<void, std::error_code> write_whole_file(const std::filesystem::path& p,
                                                 std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected{last_error()};
  auto w = write_fd(fd, data);
  if (::close(fd) != 0 && w) return Unexpected{last_error()};
  return w;
}

Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // A component we may not create but can pass (a system folder on the way).
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return Unexpected{last_error()};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Unexpected{last_error()};
  if (!S_ISDIR(st.st_mode)) return Unexpected{std::error_code(ENOTDIR, std::system_category())};
  return {};
}

Expected<void, std::error_code> create_private_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Unexpected{last_error()};
  }
  ::close(fd);
  return {};
}

std::FILE* open_private_file(const std::filesystem::path& p, bool append) {
  const int fd =
      ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

namespace {
// Drops the group and other permissions of one entry, looked at without following a
// link; true when it changed.
bool make_entry_private(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A file only its owner may read (no read bit at all) still gets its mode fixed.
    if (errno != EACCES) return false;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) == 0)
      return false;
    return ::chmod(p.c_str(), st.st_mode & 07700) == 0;
  }
  struct stat st {};
  bool changed = false;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
    changed = ::fchmod(fd, st.st_mode & 07700) == 0;
  ::close(fd);
  return changed;
}
}  // namespace

std::size_t make_private(const std::filesystem::path& p, bool whole_tree) {
  std::size_t changed = make_entry_private(p) ? 1 : 0;
  if (!whole_tree) return changed;
  std::error_code ec;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return changed;
  // Links to folders are not entered (the iterator's default), nor changed.
  for (std::filesystem::recursive_directory_iterator it(p, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (make_entry_private(it->path())) ++changed;
  }
  return changed;
}

Expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp,
                                                  std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected{last_error()};
  auto w = write_fd(fd, data);
  std::error_code ec;
  if (w && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && w && !ec) ec = last_error();
  if (!w) ec = w.error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return Unexpected{ec};
  }
  return {};
}

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A regular file open for reading, with its size when it was opened.
struct OpenedRegular {
  Fd file;
  std::uint64_t size = 0;
};

// Opens `p` for reading when it is a regular file; with `inside`, as FileInside opens it.
Expected<OpenedRegular, std::error_code> open_regular(const fs::path& p, const fs::path& inside) {
  if (!inside.empty()) {
    auto f = FileInside::open(inside, p);
    if (!f) return Unexpected{f.error()};
    const std::uint64_t size = f->size();
    return OpenedRegular{Fd(f->release()), size};
  }
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return Unexpected{last_error()};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Unexpected{last_error()};
  if (!S_ISREG(st.st_mode)) return Unexpected{std::error_code(EINVAL, std::system_category())};
  return OpenedRegular{std::move(f), static_cast<std::uint64_t>(st.st_size)};
}

// Copies the rest of `src` to `dst`, at most `limit` bytes: in the kernel where it can,
// by hand where the file systems don't allow it.
std::error_code copy_fd(int src, int dst, std::uint64_t limit) {
  std::uint64_t left = limit;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr,
                                        std::min<std::uint64_t>(left, std::uint64_t{1} << 30), 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return last_error();
  }
  char buf[1 << 16];
  while (left > 0) {
    const ssize_t n = ::read(src, buf, std::min<std::uint64_t>(left, sizeof buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto w = write_fd(dst, std::string_view(buf, static_cast<std::size_t>(n))); !w)
      return w.error();
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Expected<TempFile, std::error_code> TempFile::create_beside(const fs::path& target,
                                                            std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::error_code ec(EEXIST, std::system_category());
  for (int attempt = 0; attempt < 16; ++attempt) {
    char unique[40];
    std::snprintf(unique, sizeof unique, ".%016llx%04llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(counter.fetch_add(1) & 0xFFFF));
    // The target's own name, cut so that the whole name stays within the usual limit of
    // 255 bytes.
    std::string name = target.filename().string();
    const std::size_t extra = std::strlen(unique) + suffix.size();
    if (name.size() + extra > 255) name.resize(255 > extra ? 255 - extra : 0);
    const fs::path tmp = target.parent_path() / (name + unique + std::string(suffix));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, std::move(tmp));
    ec = last_error();
    if (errno != EEXIST) break;
  }
  return Unexpected{ec};
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {
  o.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Expected<void, std::error_code> TempFile::write(std::string_view data) {
  return write_fd(fd_, data);
}

Expected<void, std::error_code> TempFile::commit(const fs::path& target, Durability durability) {
  std::error_code ec;
  if (durability == Durability::Flushed && ::fsync(fd_) != 0) ec = last_error();
  if (::close(std::exchange(fd_, -1)) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(path_.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) return Unexpected{ec};  // the destructor removes the file
  path_.clear();
  return {};
}

Expected<void, std::error_code> write_file_via_temp(const fs::path& target, std::string_view data,
                                                    Durability durability) {
  auto tmp = TempFile::create_beside(target);
  if (!tmp) return Unexpected{tmp.error()};
  if (auto w = tmp->write(data); !w) return w;
  return tmp->commit(target, durability);
}

Expected<void, std::error_code> copy_file_via_temp(const fs::path& source, const fs::path& target,
                                                   const fs::path& inside, Durability durability) {
  auto src = open_regular(source, inside);
  if (!src) return Unexpected{src.error()};
  auto tmp = TempFile::create_beside(target);
  if (!tmp) return Unexpected{tmp.error()};
  if (auto ec = copy_fd(src->file.fd, tmp->fd(), src->size)) return Unexpected{ec};
  return tmp->commit(target, durability);
}

Expected<void, std::error_code> copy_file_via_temp(const FileInside& held, const fs::path& target,
                                                   Durability durability) {
  if (::lseek(held.fd(), 0, SEEK_SET) < 0) return Unexpected{last_error()};
  auto tmp = TempFile::create_beside(target);
  if (!tmp) return Unexpected{tmp.error()};
  if (auto ec = copy_fd(held.fd(), tmp->fd(), held.size())) return Unexpected{ec};
  return tmp->commit(target, durability);
}

bool is_out_of_space(std::error_code ec) {
  // std::filesystem reports errno values in the generic category, the OS calls in the
  // system one; on Linux both carry ENOSPC for a full disk.
  return ec.value() == ENOSPC &&
         (ec.category() == std::system_category() || ec.category() == std::generic_category());
}

std::optional<std::uint64_t> free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

StagedCopy stage_file_copy(const fs::path& source, const fs::path& inside, const fs::path& target) {
  using Outcome = StagedCopy::Outcome;
  auto held = FileInside::open(inside, source);
  if (!held) return {Outcome::SetAside, held.error()};
  const fs::path dir = target.parent_path();
  // Larger than all the room the folder has (and that room is worth something): this
  // file alone does not fit.
  auto no_room_for_it = [&] {
    const auto free = free_space(dir);
    return free && *free >= kStagingFloorBytes && held->size() > *free;
  };
  const std::error_code no_space(ENOSPC, std::system_category());
  if (no_room_for_it()) return {Outcome::SetAside, no_space};
  auto copied = copy_file_via_temp(*held, target, Durability::Unflushed);
  if (copied) return {};
  // The partial copy is gone by now (its temporary file is removed on failure).
  if (!is_out_of_space(copied.error())) return {Outcome::SetAside, copied.error()};
  if (no_room_for_it()) return {Outcome::SetAside, copied.error()};
  return {Outcome::DiskFull, copied.error()};
}

namespace {
// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}
}  // namespace

std::string shorten_file_name(std::string_view name, std::size_t max) {
  if (name.size() <= max) return std::string(name);
  constexpr std::size_t kMaxExtension = 16;
  const auto dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && name.size() - dot <= kMaxExtension &&
      name.size() - dot < max)
    ext = name.substr(dot);
  return cut_utf8(name, max - ext.size()) + std::string(ext);
}

bool path_is_inside(const fs::path& dir, const fs::path& p) {
  auto c = p.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++c) {
    if (d->empty()) continue;  // trailing separator
    if (c == p.end() || *c != *d) return false;
  }
  return true;
}

Expected<FileInside, std::error_code> FileInside::open(const fs::path& root, const fs::path& p) {
  // Not waiting on a FIFO or device planted under the name; a link is ELOOP.
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) return Unexpected{last_error()};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Unexpected{last_error()};
  if (!S_ISREG(st.st_mode)) return Unexpected{std::error_code(EINVAL, std::system_category())};
  if (!root.empty()) {
    // The path the kernel holds for the open file, every link on the way resolved.
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return Unexpected{ec};
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(f.fd), ec);
    if (ec) return Unexpected{ec};
    if (!path_is_inside(real_root, opened))
      return Unexpected{std::error_code(EACCES, std::system_category())};
  }
  return FileInside(std::exchange(f.fd, -1), static_cast<std::uint64_t>(st.st_size));
}

FileInside::~FileInside() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileInside::held_path() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

Expected<std::uint64_t, std::error_code> FilesInside::regular_file(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Unexpected{last_error()};
  if (S_ISLNK(st.st_mode)) return Unexpected{std::error_code(ELOOP, std::system_category())};
  if (!S_ISREG(st.st_mode)) return Unexpected{std::error_code(EINVAL, std::system_category())};
  if (!dir_.empty()) {
    // Not a link itself, the file's real path is its folder's real path and its name.
    fs::path holder = p.parent_path();
    if (holder.empty()) holder = ".";
    auto [it, fresh] = holders_.try_emplace(holder.native());
    if (fresh) it->second = holder_inside(holder);
    if (it->second) return Unexpected{it->second};
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code FilesInside::holder_inside(const fs::path& holder) {
  std::error_code ec;
  if (!real_dir_) {
    real_dir_ = fs::canonical(dir_, ec);
    if (ec) {
      real_dir_.reset();
      return ec;
    }
  }
  const fs::path real = fs::canonical(holder, ec);
  if (ec) return ec;
  if (!path_is_inside(*real_dir_, real)) return std::error_code(EACCES, std::system_category());
  return {};
}

bool is_regular_file_inside(const fs::path& dir, const fs::path& p) {
  return FilesInside(dir).regular_file(p).has_value();
}

}  // namespace qm::platform
