#pragma once
// Small helpers for tests: private temporary folders and scoped environment changes.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's file-creation mask for the object's lifetime: under the usual 022,
// whatever is made without a mode of its own is readable by every user.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// Every folder and file under `root` (itself included) that another user may read,
// write or enter, as "<path relative to root> <octal mode>", in path order. Links are
// not followed; `skip` names folders (relative to root) not looked into.
std::vector<std::string> open_to_others(const std::filesystem::path& root,
                                        const std::vector<std::string>& skip = {});

// Sets TZ and re-reads it; restores the old zone afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& zone);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// The shared sample data: $QM_REALDATA_DIR, else "shared/realdata" beside the repository.
std::filesystem::path realdata_dir();
// Skips the running test, naming the folder, when the sample folder `folder` is not on
// this machine: a clone away from the shared data has only the repository.
#define QM_SKIP_WITHOUT_FOLDER(folder)                                           \
  do {                                                                           \
    if (!std::filesystem::is_directory(folder))                                  \
      GTEST_SKIP() << "sample folder " << std::filesystem::path(folder).string() \
                   << " is not on this machine";                                 \
  } while (false)

// Runs the fixture generator (tests/standin/gen_backup.py) into `out` with `args` (and
// no HEIC source) and returns the expected file it wrote beside the fixture; a failure
// is reported to the running test and gives an empty object.
nlohmann::json generate_fixture(const std::filesystem::path& out, const std::string& args);
// True when python3 with its sqlite3 module can run the generator.
bool fixture_generator_available();
// How long a test waits for something that must happen. It only bounds a hang, so it
// is generous: on a loaded two-core machine a Python stand-in takes seconds to start.
inline constexpr std::chrono::seconds kHangLimit{120};

// Lets go whatever waits to open the FIFO `fifo` for reading (its writing end is
// opened and closed), so a test that met a hang can end.
void release_fifo(const std::filesystem::path& fifo);

// Runs `f` on a thread of its own and gives what it returned; a failure and nothing
// when it has not returned within the hang limit. Then `fifo` is released first, so
// that a reader blocked on it ends and the test fails rather than hangs.
template <class F>
auto answered_in_time(F f, const std::filesystem::path& fifo) -> std::optional<decltype(f())> {
  auto answer = std::async(std::launch::async, std::move(f));
  if (answer.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer while " << fifo << " was in the way";
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      release_fifo(fifo);
    return std::nullopt;
  }
  return answer.get();
}

// Looks at `done` every 10 ms until it holds; false when `limit` passed first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit);

// The scheduler's state of one of this process's threads ('S': asleep, waiting on a
// lock or a condition), '?' when it cannot be read.
char thread_state(pid_t tid);
// The calling thread's id, as thread_state takes it.
pid_t current_tid();

// The interpreter that "python3" on PATH runs, by its real path (found once per process),
// for starting the stand-ins: a version manager's "python3" shim can take a second or
// more to start on a loaded machine. "python3" when it cannot be found.
const std::string& real_python();

// The environment of a program run on the test folder `dir`: `base` plus HOME,
// XDG_CONFIG_HOME and TMPDIR under it ("home", "cfg", "tmp"), the service at `api_base`
// and the UTC zone.
std::map<std::string, std::string> headless_env(std::map<std::string, std::string> base,
                                                const std::filesystem::path& dir,
                                                const std::string& api_base);

// Damages one leaf page of `table`'s b-tree in the SQLite file `db` (the middle one of its
// leaves, so rows lie on both sides): its first byte, the page type, becomes 0x7f, and a
// statement that reaches it fails there. Answers the page number; none (with a failure
// reported) when the table has no leaf page past the first.
std::optional<std::int64_t> damage_leaf_page(const std::filesystem::path& db,
                                             const std::string& table);

// Writes a file, creating its folder.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

}  // namespace qm::test
