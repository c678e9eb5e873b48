#pragma once
// Tracked tasks: each command or background job runs on a thread of its own, never
// behind another task; the spawner joins them all at shutdown. A thread whose task has
// ended waits a while for the next one before it ends, so a command does not pay for
// starting a thread (a stack mapped and faulted in, a thread scheduled) when an earlier
// one has just finished. A task body that throws is reported as a panic instead of
// ending the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/expected.h"

namespace qm::platform {

// Called with the task name and the exception text when a task body throws.
using PanicHandler = std::function<void(const std::string& task, const std::string& what)>;

class TaskSpawner {
 public:
  explicit TaskSpawner(PanicHandler on_panic = {},
                       std::chrono::milliseconds linger = std::chrono::seconds(10));
  ~TaskSpawner();  // joins every task
  TaskSpawner(const TaskSpawner&) = delete;
  TaskSpawner& operator=(const TaskSpawner&) = delete;

  // Starts `fn` on a thread of its own (an idle one, else a new one); returns false (and
  // runs nothing) after shutdown began.
  bool spawn(std::string name, std::function<void()> fn);
  // Waits for every task started so far, and refuses new ones.
  void join_all();
  std::size_t running() const;
  // Waits at most `timeout` until no task runs; true when none does.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void work(Worker& self, Job job);
  void reap_finished_locked();

  PanicHandler on_panic_;
  std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a task ended
  std::condition_variable work_cv_;     // a task for an idle thread, or the end
  std::list<Worker> workers_;
  std::deque<Job> handed_;  // tasks given to idle threads, taken at once
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
};

// Runs `fn`, turning an escaping exception into a call of `on_panic`.
void run_guarded(const std::string& name, const std::function<void()>& fn,
                 const PanicHandler& on_panic);

// Starts `fn` on a new thread. A refusal of the system (no more threads, no memory for a
// stack) comes back as its error, never as an exception that would leave the caller's
// other threads unjoined.
Expected<std::jthread, std::error_code> start_thread(std::function<void()> fn);

// Starts `count` threads running `work`. When one is refused, `stop` is called so that
// the threads already running leave their work, they are joined, and the refusal is
// returned.
Expected<std::vector<std::jthread>, std::error_code> start_threads(
    std::size_t count, const std::function<void()>& work, const std::function<void()>& stop);

// While one lives, the thread that made it gets `allowed` more threads from
// `start_thread` and is refused every one after that, as a system out of threads
// refuses them: how tests reach what a refusal leads to. Other threads are not affected.
class ThreadRefusalForTest {
 public:
  explicit ThreadRefusalForTest(std::size_t allowed);
  ~ThreadRefusalForTest();
  ThreadRefusalForTest(const ThreadRefusalForTest&) = delete;
  ThreadRefusalForTest& operator=(const ThreadRefusalForTest&) = delete;

 private:
  std::optional<std::size_t> previous_;
};

}  // namespace qm::platform
