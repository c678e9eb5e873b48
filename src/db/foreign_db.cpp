#include "db/foreign_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qm::db {
namespace fs = std::filesystem;

std::string refusal_text(const std::error_code& ec) {
  switch (ec.value()) {
    case ELOOP:
      return "it is a link, which is not followed";
    case EINVAL:
      return "it is not a regular file";
    case EACCES:
      return "it lies outside the folder it belongs to";
    case ENOENT:
      return "it is missing";
    default:
      return ec.message();
  }
}

namespace {

// SQLite opens a database by name. This file system gives it, for names of its own,
// the descriptor the check opened instead: the name is only a key into the table of
// descriptors being handed over, and SQLite takes its own duplicate while it opens.
// The file is reported immutable, so SQLite takes no lock and looks for no journal or
// log beside it; temporary files SQLite needs for sorting go to the default file system.
constexpr const char* kHeldVfsName = "quillmark-held";
constexpr std::string_view kHeldPrefix = "quillmark-held:";

struct HeldHandOver {
  std::mutex mu;
  std::unordered_map<std::string, int> fds;
};
HeldHandOver& held_hand_over() {
  static HeldHandOver h;
  return h;
}

bool is_held_name(const char* name) {
  return name != nullptr && std::string_view(name).starts_with(kHeldPrefix);
}

struct HeldFile {
  sqlite3_file base;
  int fd;
};

int held_fd(sqlite3_file* f) {
  return reinterpret_cast<HeldFile*>(f)->fd;
}

int held_close(sqlite3_file* f) {
  ::close(held_fd(f));
  return SQLITE_OK;
}

int held_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  auto* out = static_cast<char*>(buf);
  int got = 0;
  while (got < amount) {
    const ssize_t n = ::pread(held_fd(f), out + got, static_cast<std::size_t>(amount - got),
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < amount) {
    // SQLite's contract: the rest is zeroed and the short read reported.
    std::memset(out + got, 0, static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int held_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int held_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int held_sync(sqlite3_file*, int) {
  return SQLITE_OK;
}
int held_size(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st {};
  if (::fstat(held_fd(f), &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(st.st_size);
  return SQLITE_OK;
}
int held_lock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int held_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int held_control(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}
int held_sector_size(sqlite3_file*) {
  return 4096;
}
int held_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_IMMUTABLE;
}

const sqlite3_io_methods& held_methods() {
  static const sqlite3_io_methods methods = [] {
    sqlite3_io_methods m{};
    m.iVersion = 1;  // no shared memory, no memory mapping
    m.xClose = held_close;
    m.xRead = held_read;
    m.xWrite = held_write;
    m.xTruncate = held_truncate;
    m.xSync = held_sync;
    m.xFileSize = held_size;
    m.xLock = held_lock;
    m.xUnlock = held_lock;
    m.xCheckReservedLock = held_check_reserved;
    m.xFileControl = held_control;
    m.xSectorSize = held_sector_size;
    m.xDeviceCharacteristics = held_characteristics;
    return m;
  }();
  return methods;
}

sqlite3_vfs* base_vfs(sqlite3_vfs* v) {
  return static_cast<sqlite3_vfs*>(v->pAppData);
}

int held_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  if (!is_held_name(name)) return base_vfs(v)->xOpen(base_vfs(v), name, f, flags, out_flags);
  // Only the database itself: nothing is ever looked for beside it.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0)
    return SQLITE_CANTOPEN;
  int dup = -1;
  {
    auto& h = held_hand_over();
    std::lock_guard lock(h.mu);
    auto it = h.fds.find(name);
    if (it == h.fds.end()) return SQLITE_CANTOPEN;
    dup = ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
  }
  if (dup < 0) return SQLITE_CANTOPEN;
  auto* held = reinterpret_cast<HeldFile*>(f);
  held->fd = dup;
  f->pMethods = &held_methods();
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
  return SQLITE_OK;
}

int held_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  if (is_held_name(name)) return SQLITE_IOERR_DELETE;
  return base_vfs(v)->xDelete(base_vfs(v), name, sync_dir);
}

int held_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  if (is_held_name(name)) {
    *out = 0;  // no journal, no log: nothing beside the held file exists
    return SQLITE_OK;
  }
  return base_vfs(v)->xAccess(base_vfs(v), name, flags, out);
}

int held_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  if (!is_held_name(name)) return base_vfs(v)->xFullPathname(base_vfs(v), name, n, out);
  if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
  sqlite3_snprintf(n, out, "%s", name);
  return SQLITE_OK;
}

void* held_dl_open(sqlite3_vfs* v, const char* name) {
  return base_vfs(v)->xDlOpen(base_vfs(v), name);
}
void held_dl_error(sqlite3_vfs* v, int n, char* out) {
  base_vfs(v)->xDlError(base_vfs(v), n, out);
}
void (*held_dl_sym(sqlite3_vfs* v, void* lib, const char* sym))(void) {
  return base_vfs(v)->xDlSym(base_vfs(v), lib, sym);
}
void held_dl_close(sqlite3_vfs* v, void* lib) {
  base_vfs(v)->xDlClose(base_vfs(v), lib);
}
int held_randomness(sqlite3_vfs* v, int n, char* out) {
  return base_vfs(v)->xRandomness(base_vfs(v), n, out);
}
int held_sleep(sqlite3_vfs* v, int micros) {
  return base_vfs(v)->xSleep(base_vfs(v), micros);
}
int held_current_time(sqlite3_vfs* v, double* out) {
  return base_vfs(v)->xCurrentTime(base_vfs(v), out);
}
int held_last_error(sqlite3_vfs* v, int n, char* out) {
  return base_vfs(v)->xGetLastError(base_vfs(v), n, out);
}
int held_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* b = base_vfs(v);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
  double days = 0;
  const int rc = b->xCurrentTime(b, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// Registered once, beside (never instead of) the default file system.
bool held_vfs_ready() {
  static const bool ready = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = std::max(static_cast<int>(sizeof(HeldFile)), base->szOsFile);
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kHeldVfsName;
    vfs.pAppData = base;
    vfs.xOpen = held_open;
    vfs.xDelete = held_delete;
    vfs.xAccess = held_access;
    vfs.xFullPathname = held_full_pathname;
    vfs.xDlOpen = held_dl_open;
    vfs.xDlError = held_dl_error;
    vfs.xDlSym = held_dl_sym;
    vfs.xDlClose = held_dl_close;
    vfs.xRandomness = held_randomness;
    vfs.xSleep = held_sleep;
    vfs.xCurrentTime = held_current_time;
    vfs.xGetLastError = held_last_error;
    vfs.xCurrentTimeInt64 = held_current_time_int64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return ready;
}

SqliteError refused(const std::error_code& ec) {
  return SqliteError{SQLITE_CANTOPEN, refusal_text(ec)};
}

}  // namespace

SqlResult<Database> open_held(platform::FileInside file) {
  if (!held_vfs_ready()) return platform::Unexpected{SqliteError{SQLITE_ERROR, "no file system"}};
  // SQLite reads an empty file as a database without tables; another program's database
  // of no bytes is one whose copy never arrived, not one that holds nothing.
  if (file.size() == 0)
    return platform::Unexpected{
        SqliteError{SQLITE_NOTADB, "damaged or unreadable: the file is empty"}};
  static std::atomic<std::uint64_t> next{0};
  const std::string name = std::string(kHeldPrefix) + std::to_string(next.fetch_add(1));
  auto& h = held_hand_over();
  {
    std::lock_guard lock(h.mu);
    h.fds.emplace(name, file.fd());
  }
  OpenOptions o = OpenOptions::read_only_file();
  o.vfs = kHeldVfsName;
  auto opened = Database::open(name, o);
  {
    std::lock_guard lock(h.mu);
    h.fds.erase(name);
  }
  if (!opened) return opened;
  // SQLite reads a file only when asked: a file that is no database, or a damaged or
  // cut-short one, is found here and said so, not later as an unknown schema or as
  // a database without rows.
  if (auto damage = unreadable(*opened)) return platform::Unexpected{std::move(*damage)};
  return opened;
}

std::optional<SqliteError> unreadable(Database& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master");
  std::optional<SqliteError> e;
  if (!st) {
    e = st.error();
  } else if (auto more = st->step(); !more) {
    e = more.error();
  }
  if (e) e->message = "damaged or unreadable: " + e->message;
  return e;
}

SqlResult<Database> open_immutable(const ForeignDb& db) {
  auto file = platform::FileInside::open(db.root, db.file);
  if (!file) return platform::Unexpected{refused(file.error())};
  return open_held(std::move(file).value());
}

namespace {

struct Stamp {
  std::int64_t size = -1, sec = 0, nsec = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

platform::Expected<CopiedDb, std::error_code> copy_with_log(const ForeignDb& db,
                                                            const std::optional<ForeignDb>& log,
                                                            const fs::path& copy) {
  const fs::path copy_log = fs::path(copy.string() + "-wal");
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto main = platform::FileInside::open(db.root, db.file);
    if (!main) return platform::Unexpected{main.error()};
    CopiedDb out;
    std::optional<platform::FileInside> held_log;
    if (log) {
      auto l = platform::FileInside::open(log->root, log->file);
      if (l) {
        held_log.emplace(std::move(l).value());
      } else if (l.error().value() != ENOENT) {
        out.log_left_out = refusal_text(l.error());
      }
    }
    const Stamp main_before = stamp_of(main->fd());
    const Stamp log_before = held_log ? stamp_of(held_log->fd()) : Stamp{};
    if (auto c = platform::copy_file_via_temp(*main, copy, platform::Durability::Unflushed); !c)
      return platform::Unexpected{c.error()};
    std::error_code ec;
    if (held_log) {
      if (auto c =
              platform::copy_file_via_temp(*held_log, copy_log, platform::Durability::Unflushed);
          !c)
        return platform::Unexpected{c.error()};
    } else {
      fs::remove(copy_log, ec);
    }
    const bool unchanged = stamp_of(main->fd()) == main_before &&
                           (!held_log || stamp_of(held_log->fd()) == log_before);
    if (unchanged || attempt == kAttempts) {
      if (!unchanged)
        return platform::Unexpected{
            std::make_error_code(std::errc::resource_unavailable_try_again)};
      out.bytes = static_cast<std::uint64_t>(main_before.size);
      return out;
    }
  }
}

}  // namespace qm::db
