#include "support/test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
