#include "support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {
namespace fs = std::filesystem;

const std::string& real_python() {
  static const std::string path = [] {
    std::string found;
    if (FILE* p = ::popen(
            "python3 -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null",
            "r")) {
      char buf[4096];
      if (std::fgets(buf, sizeof buf, p) != nullptr) found = buf;
      ::pclose(p);
    }
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    return found.empty() ? std::string("python3") : found;
  }();
  return path;
}

char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

pid_t current_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::int64_t> damage_leaf_page(const fs::path& db, const std::string& table) {
  sqlite3* h = nullptr;
  std::vector<std::int64_t> leaves;
  std::int64_t page_size = 0;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
                           "ORDER BY path",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(h, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      page_size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  if (leaves.size() < 2 || page_size <= 0) {
    ADD_FAILURE() << table << " in " << db << " has " << leaves.size() << " leaf pages";
    return std::nullopt;
  }
  const std::int64_t page = leaves[leaves.size() / 2];
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * page_size);
  f.put(static_cast<char>(0x7f));
  if (!f) {
    ADD_FAILURE() << "cannot write page " << page << " of " << db;
    return std::nullopt;
  }
  return page;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("qm-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTz::ScopedTz(const std::string& zone) {
  if (const char* v = ::getenv("TZ")) old_ = v;
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

fs::path realdata_dir() {
  if (const char* v = ::getenv("QM_REALDATA_DIR"); v != nullptr && *v != '\0') return v;
  return fs::path(QM_SOURCE_DIR).parent_path() / "shared" / "realdata";
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() {
  ::umask(static_cast<mode_t>(old_));
}

std::vector<std::string> open_to_others(const fs::path& root,
                                        const std::vector<std::string>& skip) {
  std::vector<std::string> out;
  auto look = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(p.lexically_relative(root).string() + " " + mode);
  };
  look(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    look(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void release_fifo(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> headless_env(std::map<std::string, std::string> base,
                                                const std::filesystem::path& dir,
                                                const std::string& api_base) {
  base["HOME"] = (dir / "home").string();
  base["XDG_CONFIG_HOME"] = (dir / "cfg").string();
  base["TMPDIR"] = (dir / "tmp").string();
  base["QUILLMARK_API_BASE"] = api_base;
  base["TZ"] = "UTC";
  return base;
}

bool fixture_generator_available() {
  return std::system("python3 -c 'import sqlite3' >/dev/null 2>&1") == 0;
}

nlohmann::json generate_fixture(const fs::path& out, const std::string& args) {
  const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                          "/tests/standin/gen_backup.py' --out '" + out.string() +
                          "' --heic-source none " + args + " >/dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().string().ends_with(".expected.json")) {
      std::ifstream in(e.path());
      return nlohmann::json::parse(in);
    }
  }
  ADD_FAILURE() << "no expected file in " << out;
  return nlohmann::json::object();
}

}  // namespace qm::test
