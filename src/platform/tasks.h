#pragma once
// Tracked tasks: each command or background job runs on its own thread; the spawner
// joins them all at shutdown. A task body that throws is reported as a panic instead of
// ending the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qm::platform {

// Called with the task name and the exception text when a task body throws.
using PanicHandler = std::function<void(const std::string& task, const std::string& what)>;

class TaskSpawner {
 public:
  explicit TaskSpawner(PanicHandler on_panic = {});
  ~TaskSpawner();  // joins every task
  TaskSpawner(const TaskSpawner&) = delete;
  TaskSpawner& operator=(const TaskSpawner&) = delete;

  // Starts `fn` on a new thread; returns false (and runs nothing) after shutdown began.
  bool spawn(std::string name, std::function<void()> fn);
  // Waits for every task started so far, and refuses new ones.
  void join_all();
  std::size_t running() const;
  // Waits at most `timeout` until no task runs; true when none does.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked();

  PanicHandler on_panic_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

// Runs `fn`, turning an escaping exception into a call of `on_panic`.
void run_guarded(const std::string& name, const std::function<void()>& fn,
                 const PanicHandler& on_panic);

}  // namespace qm::platform
