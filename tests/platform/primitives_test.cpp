#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "platform/folders.h"
#include "platform/single_flight.h"
#include "platform/tasks.h"
#include "platform/watch.h"
#include "support/test_env.h"

namespace qm::platform {
namespace {
using namespace std::chrono_literals;

TEST(WatchTest, ReaderSeesLatestValueAndWakesOnChange) {
  Watch<int> w(1);
  CancellationToken cancel;
  std::uint64_t seen = w.version();
  auto reader = std::async(std::launch::async, [&] { return w.changed(seen, cancel); });
  w.send(2);
  w.send(3);
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, 2);
  EXPECT_EQ(w.get(), 3);
  std::uint64_t now = w.version();
  cancel.cancel();
  EXPECT_FALSE(w.changed(now, cancel));
}

TEST(SingleFlightTest, ConcurrentCallersShareOneRun) {
  SingleFlight<std::string, int> sf;
  std::atomic<int> runs{0};
  std::latch entered(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto leader = std::async(std::launch::async, [&] {
    return sf.run("k", [&] {
      ++runs;
      entered.count_down();
      gate.wait();
      return 42;
    });
  });
  entered.wait();
  std::vector<std::future<int>> followers;
  std::atomic<int> leaders{0};
  for (int i = 0; i < 4; ++i) {
    followers.push_back(std::async(std::launch::async, [&] {
      bool led = false;
      int v = sf.run(
          "k",
          [&] {
            ++runs;
            return -1;
          },
          &led);
      if (led) ++leaders;
      return v;
    }));
  }
  // Let the followers block on the in-flight call before it finishes.
  while (sf.in_flight() != 1) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  release.set_value();
  EXPECT_EQ(leader.get(), 42);
  for (auto& f : followers) {
    int v = f.get();
    // A follower that arrived after the leader finished legitimately starts a new run.
    EXPECT_TRUE(v == 42 || v == -1);
  }
  EXPECT_EQ(runs.load(), 1 + leaders.load());
  EXPECT_EQ(sf.in_flight(), 0u);
  // A different key never waits for another key's run.
  EXPECT_EQ(sf.run("other", [] { return 7; }), 7);
}

TEST(SingleFlightTest, ThrowingLeaderDoesNotStrandWaiters) {
  SingleFlight<int, int> sf;
  EXPECT_THROW(sf.run(1, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(sf.in_flight(), 0u);
  EXPECT_EQ(sf.run(1, [] { return 5; }), 5);
}

TEST(TaskSpawnerTest, JoinsTasksAndReportsPanics) {
  std::mutex mu;
  std::vector<std::string> panics;
  std::atomic<int> done{0};
  {
    TaskSpawner spawner([&](const std::string& task, const std::string& what) {
      std::lock_guard lock(mu);
      panics.push_back(task + ":" + what);
    });
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(spawner.spawn("t", [&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      }));
    }
    ASSERT_TRUE(spawner.spawn("boom", [] { throw std::runtime_error("bad"); }));
    spawner.join_all();
    EXPECT_EQ(done.load(), 5);
    EXPECT_FALSE(spawner.spawn("late", [&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(panics, std::vector<std::string>{"boom:bad"});
}

// A thread whose task ended takes the next task, without keeping what the last one
// held (a command's answer is sent when its last holder goes), and never makes a task
// wait behind a running one.
TEST(TaskSpawnerTest, AnEndedTasksThreadTakesTheNextAndKeepsNothingOfIt) {
  TaskSpawner spawner({}, std::chrono::hours(1));
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> gone = held;
  // By the system's thread id: a new thread may be given a finished one's std::thread::id.
  std::promise<pid_t> first_thread;
  ASSERT_TRUE(spawner.spawn(
      "first", [held = std::move(held), &first_thread] { first_thread.set_value(::gettid()); }));
  const pid_t first = first_thread.get_future().get();
  ASSERT_TRUE(spawner.wait_idle(test::kHangLimit));
  EXPECT_TRUE(gone.expired()) << "the idle thread still holds the ended task";

  // The next task runs on the idle thread, and one started while it runs gets a thread
  // of its own: it releases the first.
  std::promise<pid_t> second_thread;
  std::latch released(1);
  ASSERT_TRUE(spawner.spawn("second", [&] {
    second_thread.set_value(::gettid());
    released.wait();
  }));
  EXPECT_EQ(second_thread.get_future().get(), first);
  ASSERT_TRUE(spawner.spawn("third", [&] { released.count_down(); }));
  EXPECT_TRUE(spawner.wait_idle(test::kHangLimit)) << "a task waited behind a running one";
  EXPECT_EQ(spawner.running(), 0u);
}

TEST(TaskSpawnerTest, IdleThreadsEndAfterTheirWaitOrAtOnceAtJoin) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  const std::size_t before = threads();
  {
    TaskSpawner brief({}, 20ms);
    ASSERT_TRUE(brief.spawn("t", [] {}));
    ASSERT_TRUE(brief.wait_idle(test::kHangLimit));
    EXPECT_TRUE(test::eventually([&] { return threads() == before; }))
        << "an idle thread outlived its wait";
  }
  TaskSpawner lasting({}, std::chrono::hours(1));
  ASSERT_TRUE(lasting.spawn("t", [] {}));
  ASSERT_TRUE(lasting.wait_idle(test::kHangLimit));
  auto joined = std::async(std::launch::async, [&] { lasting.join_all(); });
  EXPECT_EQ(joined.wait_for(test::kHangLimit), std::future_status::ready)
      << "join waited out the idle thread's wait";
  // Its idle thread is gone; the async call's own may not be yet.
  EXPECT_LE(threads(), before + 1);
}

TEST(Folders, FollowEnvironmentAndPrivateTempIsOwnerOnly) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  std::filesystem::create_directories(dir / "tmp");
  EXPECT_EQ(config_dir(), dir.path() / ".config");
  {
    test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(config_dir(), dir / "cfg");
  }
  {
    test::ScopedEnv nohome("HOME", std::nullopt);
    EXPECT_FALSE(config_dir());
  }
  auto priv = private_temp_dir();
  ASSERT_TRUE(priv);
  EXPECT_EQ(*priv, dir / "tmp" / ("quillmark-" + std::to_string(::getuid())));
  auto perms = std::filesystem::status(*priv).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Another user of the computer can make the usual name first in a shared temporary
// folder: a folder of their own, a link or a file there is left alone, and the program
// has a private folder all the same, the same one on every later call.
TEST(Folders, APlantedTemporaryFolderNameIsLeftAloneAndStopsNothing) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& planted, const fs::path& theirs)> plant;
  };
  const Case cases[] = {
      {"link to a folder of theirs",
       [](const fs::path& planted, const fs::path& theirs) {
         fs::create_directory_symlink(theirs, planted);
       }},
      {"file", [](const fs::path& planted, const fs::path&) { test::write_file(planted, "x"); }},
      {"folder of another user",
       [](const fs::path& planted, const fs::path&) {
         fs::create_directory(planted);
         fs::permissions(planted, fs::perms(0777));
         if (::chown(planted.c_str(), 65534, 65534) != 0) fs::permissions(planted, fs::perms(0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "folder of another user" && ::geteuid() != 0)
      continue;  // only the superuser can give a folder to another user
    test::TempDir dir;
    const fs::path tmp = dir / "tmp", theirs = dir / "theirs";
    fs::create_directories(tmp);
    fs::create_directories(theirs);
    const fs::path planted = tmp / ("quillmark-" + std::to_string(::getuid()));
    c.plant(planted, theirs);
    const auto before = fs::symlink_status(planted);

    test::ScopedEnv env("TMPDIR", tmp.string());
    auto priv = private_temp_dir();
    ASSERT_TRUE(priv);
    EXPECT_NE(*priv, planted);
    EXPECT_EQ(priv->parent_path(), tmp);
    struct stat st {};
    ASSERT_EQ(::lstat(priv->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(private_temp_dir(), priv);
    // Found again by a later start (here: after the folder was asked for elsewhere).
    {
      fs::create_directories(dir / "elsewhere");
      test::ScopedEnv other("TMPDIR", (dir / "elsewhere").string());
      ASSERT_TRUE(private_temp_dir());
    }
    EXPECT_EQ(private_temp_dir(), priv);

    EXPECT_EQ(fs::symlink_status(planted).type(), before.type());
    EXPECT_EQ(fs::symlink_status(planted).permissions(), before.permissions());
    EXPECT_TRUE(fs::is_empty(theirs)) << "nothing is written where the planted name leads";
  }
}

// A refused thread start stops and joins the threads already started; a refusal set up
// on one thread leaves other threads' starts alone.
TEST(StartThreads, RefusalStopsAndJoinsTheStartedOnes) {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0}, left{0};
  auto work = [&] {
    ++running;
    while (!stop) std::this_thread::yield();
    ++left;
  };
  {
    ThreadRefusalForTest refuse(2);
    auto threads = start_threads(3, work, [&] { stop = true; });
    ASSERT_FALSE(threads);
    EXPECT_EQ(threads.error(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(left.load(), 2) << "both started threads were joined";

    auto elsewhere = std::async(std::launch::async, [] { return start_thread([] {}).has_value(); });
    EXPECT_TRUE(elsewhere.get());
  }
  stop = false;
  running = left = 0;
  auto threads = start_threads(3, work, [&] { stop = true; });
  ASSERT_TRUE(threads);
  stop = true;
  threads->clear();
  EXPECT_EQ(left.load(), 3);
}

}  // namespace
}  // namespace qm::platform
