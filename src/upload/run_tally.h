#pragma once
// What the service has acknowledged during one source's run, counted as its answers
// come: the messages of every stored chunk and the media files it confirmed. A run that
// ends early (a failure, a cancel, the program quitting) still knows from it what
// reached the service, and the run's record says so; `on_change` lets the record of a
// run still going follow it, so even a run that is killed leaves a true one behind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qm::upload {

class RunTally {
 public:
  void add_messages(std::uint64_t n) { add(messages_, n); }
  void add_media(std::uint64_t n) { add(media_, n); }
  std::uint64_t messages() const { return messages_.load(); }
  std::uint64_t media() const { return media_.load(); }
  // Called after every change, on the thread that made it. Set before the run starts.
  void set_on_change(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_change_ = std::move(f);
  }

 private:
  void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    if (n == 0) return;
    counter.fetch_add(n);
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = on_change_;
    }
    if (f) f();
  }

  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> media_{0};
  std::mutex mu_;
  std::function<void()> on_change_;
};

// The same, for a run that may have no tally (tests, commands outside a sync).
inline void tally_messages(const std::shared_ptr<RunTally>& t, std::uint64_t n) {
  if (t) t->add_messages(n);
}
inline void tally_media(const std::shared_ptr<RunTally>& t, std::uint64_t n) {
  if (t) t->add_media(n);
}

}  // namespace qm::upload
