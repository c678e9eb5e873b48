#include "platform/tasks.h"

#include <exception>

namespace qm::platform {

namespace {
// Thread starts the current thread has left under a ThreadRefusalForTest; none: no limit.
thread_local std::optional<std::size_t> t_threads_allowed;
}  // namespace

Expected<std::jthread, std::error_code> start_thread(std::function<void()> fn) {
  if (t_threads_allowed) {
    if (*t_threads_allowed == 0)
      return Unexpected{std::make_error_code(std::errc::resource_unavailable_try_again)};
    --*t_threads_allowed;
  }
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Unexpected{e.code()};
  }
}

Expected<std::vector<std::jthread>, std::error_code> start_threads(
    std::size_t count, const std::function<void()>& work, const std::function<void()>& stop) {
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto t = start_thread(work);
    if (!t) {
      stop();
      threads.clear();  // joins them
      return Unexpected{t.error()};
    }
    threads.push_back(std::move(t).value());
  }
  return threads;
}

ThreadRefusalForTest::ThreadRefusalForTest(std::size_t allowed) : previous_(t_threads_allowed) {
  t_threads_allowed = allowed;
}

ThreadRefusalForTest::~ThreadRefusalForTest() {
  t_threads_allowed = previous_;
}

void run_guarded(const std::string& name, const std::function<void()>& fn,
                 const PanicHandler& on_panic) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (on_panic) on_panic(name, e.what());
  } catch (...) {
    if (on_panic) on_panic(name, "unknown exception");
  }
}

TaskSpawner::TaskSpawner(PanicHandler on_panic) : on_panic_(std::move(on_panic)) {}

TaskSpawner::~TaskSpawner() {
  join_all();
}

void TaskSpawner::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskSpawner::spawn(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reap_finished_locked();
  auto& task = tasks_.emplace_back();
  task.thread = std::thread([this, &task, name = std::move(name), fn = std::move(fn)] {
    run_guarded(name, fn, on_panic_);
    {
      std::lock_guard l(mu_);
      task.done = true;
    }
    cv_.notify_all();
  });
  return true;
}

void TaskSpawner::join_all() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] {
    for (auto& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
  reap_finished_locked();
}

bool TaskSpawner::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
}

std::size_t TaskSpawner::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace qm::platform
