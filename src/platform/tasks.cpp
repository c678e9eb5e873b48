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

TaskSpawner::TaskSpawner(PanicHandler on_panic, std::chrono::milliseconds linger)
    : on_panic_(std::move(on_panic)), linger_(linger) {}

TaskSpawner::~TaskSpawner() {
  join_all();
}

void TaskSpawner::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskSpawner::spawn(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  // Each idle thread takes one handed task; only more tasks than idle threads need new
  // threads.
  if (idle_ > handed_.size()) {
    handed_.push_back(Job{std::move(name), std::move(fn)});
    work_cv_.notify_one();
    return true;
  }
  reap_finished_locked();
  auto& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &worker, job = Job{std::move(name), std::move(fn)}]() mutable {
    work(worker, std::move(job));
  });
  return true;
}

void TaskSpawner::work(Worker& self, Job job) {
  for (;;) {
    run_guarded(job.name, job.fn, on_panic_);
    // What the task holds goes with it, not with the next one.
    job = Job{};
    std::unique_lock lock(mu_);
    --running_;
    cv_.notify_all();
    ++idle_;
    work_cv_.wait_for(lock, linger_, [&] { return !handed_.empty() || closed_; });
    --idle_;
    if (handed_.empty()) {
      self.done = true;
      return;
    }
    job = std::move(handed_.front());
    handed_.pop_front();
  }
}

void TaskSpawner::join_all() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return running_ == 0; });
  work_cv_.notify_all();
  // Idle threads end now; none takes a task any more.
  std::list<Worker> workers = std::move(workers_);
  lock.unlock();
  for (auto& w : workers) w.thread.join();
}

bool TaskSpawner::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

std::size_t TaskSpawner::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace qm::platform
