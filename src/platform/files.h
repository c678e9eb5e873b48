#pragma once
// Whole-file reads and writes that report the system's error instead of throwing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/expected.h"

namespace qm::platform {

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& p);

// Reads at most `max_bytes` of a file found in a folder someone else fills: the last
// component is never followed as a link, a FIFO or device never blocks or streams (the
// open does not wait, and anything but a regular file is refused with EINVAL).
Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& p,
                                                         std::size_t max_bytes);

// Writes `tmp` (created or truncated), flushes it to disk, then renames it over `target`,
// so a reader sees the old file or the new one. On failure `tmp` is removed.
Expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp,
                                                  std::string_view data);

// Writes in place (created or truncated).
Expected<void, std::error_code> write_whole_file(const std::filesystem::path& p,
                                                 std::string_view data);

// Every file this program creates is its user's alone (0600), every folder it creates
// too (0700): what it keeps holds messages, names, numbers and whole phone backups.

// Creates `dir` and its missing parents, each new one with mode 0700; folders that
// exist are left as they are.
Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Creates `p` empty with mode 0600 unless something is there already (left untouched,
// not an error); never through a link.
Expected<void, std::error_code> create_private_file(const std::filesystem::path& p);

// Opens `p` for writing, created with mode 0600 when missing: appending to what is
// there, or (`append` false) emptied first. Null with errno set on failure.
std::FILE* open_private_file(const std::filesystem::path& p, bool append);

// Takes what others may read, write or enter away from `p` (and, with `whole_tree`,
// from everything under it): a folder or file of this user's that others could open
// keeps only its owner's permissions. Links are neither followed nor changed, nor is
// anything another user owns. Returns how many entries changed.
std::size_t make_private(const std::filesystem::path& p, bool whole_tree);

// Whether a file written through a temporary name is flushed to disk before the rename.
enum class Durability { Flushed, Unflushed };

// A new file beside its target under a unique name ("<target>.<random><suffix>"), created
// exclusively and never through a link, so a link or file planted under any name is left
// untouched. Removed when dropped before `commit`.
class TempFile {
 public:
  static Expected<TempFile, std::error_code> create_beside(const std::filesystem::path& target,
                                                           std::string_view suffix = ".tmp");
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  Expected<void, std::error_code> write(std::string_view data);
  // Flushes (when asked), closes and renames the file over `target`.
  Expected<void, std::error_code> commit(const std::filesystem::path& target,
                                         Durability durability);

 private:
  TempFile(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes `data` to a new file of a unique name beside `target`, created exclusively and
// never through a link (a link or file planted under any name is left untouched), then
// renames it over `target`. On failure nothing is left behind and `target` is unchanged.
Expected<void, std::error_code> write_file_via_temp(const std::filesystem::path& target,
                                                    std::string_view data,
                                                    Durability durability = Durability::Flushed);

// Copies `source` the same way: the copy is complete and on disk before it carries the
// name `target`. `source` must be a regular file (EINVAL otherwise); with `inside`, it is
// opened as FileInside opens it, so a link in a folder someone else fills is never
// followed.
Expected<void, std::error_code> copy_file_via_temp(const std::filesystem::path& source,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& inside = {},
                                                   Durability durability = Durability::Flushed);

class FileInside;
// Copies the file `held` was opened on (from its start) the same way.
Expected<void, std::error_code> copy_file_via_temp(const FileInside& held,
                                                   const std::filesystem::path& target,
                                                   Durability durability = Durability::Flushed);
// Both copies end at the size the source had when it was opened: what the checks before
// the copy (room, kind) saw is what is copied, and a file someone keeps writing to never
// grows a copy without end. A file that grows meanwhile is cut there, not refused: what
// it held when it was opened is a whole copy of that moment, and a growing backup file
// refused each time would never be staged at all.

// True for an error that means the file system has no room left (ENOSPC).
bool is_out_of_space(std::error_code ec);

// Free space, in bytes, that this user may fill on the file system holding the folder
// `dir`; none when it cannot be read.
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);

// Less free space than this in a staging folder is room for nothing worth staging.
inline constexpr std::uint64_t kStagingFloorBytes = std::uint64_t{1} << 20;

// What became of one file copied into a staging folder by stage_file_copy.
struct StagedCopy {
  enum class Outcome {
    Staged,    // the whole copy carries its name
    SetAside,  // this file is not staged (`error` says why); the others may be
    DiskFull,  // the disk is full for everything: no later file would fit either
  };
  Outcome outcome = Outcome::Staged;
  std::error_code error;
};

// Copies `source`, a file of the folder `inside` (opened as FileInside opens it), to
// `target` in a staging folder, as copy_file_via_temp does but unflushed (a staged copy
// lives for one run), for callers that stage many files: one file that cannot be staged
// is set aside and the rest go on, while a disk full for everything ends them. The rule:
// - A file is too large when it is larger than the free space of the staging folder's
//   file system while at least kStagingFloorBytes is free. It is set aside (ENOSPC)
//   before any of it is written, so it never takes the room of the copies beside it
//   (nor of whoever else shares that file system, often memory).
// - A copy that runs out of room is removed and the room looked at again: a file too
//   large by then (copies made beside it took the room) is set aside; otherwise the
//   disk is full for everything (less than kStagingFloorBytes is free, or the file
//   would fit and still no room could be had): DiskFull.
// - Any other failure sets the file aside with its error.
// A free space that cannot be read makes no file too large.
StagedCopy stage_file_copy(const std::filesystem::path& source, const std::filesystem::path& inside,
                           const std::filesystem::path& target);

// `name` cut to at most `max` bytes, never inside a UTF-8 sequence, keeping an extension
// of up to 16 bytes (its dot included) so the file's type survives the cut; unchanged
// when it fits. For file names, which most file systems limit to 255 bytes.
std::string shorten_file_name(std::string_view name, std::size_t max = 255);

// True when `p` lies inside `dir`, compared component by component (a trailing
// separator of `dir` is ignored; nothing is resolved).
bool path_is_inside(const std::filesystem::path& dir, const std::filesystem::path& p);

// A file of a folder someone else fills (a phone backup), held open for reading. It is
// opened without following a link, and only a regular file whose real path lies inside
// the folder is kept. Both are checked on the open descriptor, so a file swapped for a
// link after an earlier look is refused all the same.
class FileInside {
 public:
  // ELOOP: `p` is a link; EINVAL: not a regular file; EACCES: its real path is outside
  // `root` (through a linked folder on the way). An empty `root` checks only the first
  // two.
  static Expected<FileInside, std::error_code> open(const std::filesystem::path& root,
                                                    const std::filesystem::path& p);
  FileInside(FileInside&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  FileInside& operator=(FileInside&&) = delete;
  ~FileInside();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // when it was opened
  // A path that names this very file, not what `p` names by now, for readers that take a
  // path (image decoders); valid while this object lives.
  std::string held_path() const;
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  FileInside(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Looks at files of a folder someone else fills without opening them (reading them is
// FileInside's, which checks again on the open file). For a list of many files: the
// folder's real path, and that of each folder holding one of them, are found once.
class FilesInside {
 public:
  // An empty `dir`: files anywhere.
  explicit FilesInside(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // The size of `p` when it is a regular file, not a link, whose real path lies inside
  // the folder, as FileInside::open would find it. ENOENT: nothing there; ELOOP: a link;
  // EINVAL: not a regular file; EACCES: outside the folder (through a linked folder on
  // the way).
  Expected<std::uint64_t, std::error_code> regular_file(const std::filesystem::path& p);

 private:
  std::error_code holder_inside(const std::filesystem::path& holder);

  std::filesystem::path dir_;
  std::optional<std::filesystem::path> real_dir_;
  std::unordered_map<std::string, std::error_code> holders_;  // folder -> {} when inside
};

// FilesInside for one file: true when `p` is a regular file, not a link, whose real path
// lies inside `dir` (an empty `dir`: anywhere); the file is not opened.
bool is_regular_file_inside(const std::filesystem::path& dir, const std::filesystem::path& p);

}  // namespace qm::platform
