#pragma once
// A latest-value channel with one sending side and any number of receivers: the sender
// publishes only while a receiver exists (a value nobody can read is dropped without
// error) and closes the channel when it goes away, which tells receivers that no more
// values come.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/watch.h"

namespace qm::upload {

template <class T>
struct ChannelState {
  platform::Watch<T> watch;
  std::atomic<int> receivers{0};
  std::atomic<bool> closed{false};
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
    s_->receivers.fetch_add(1);
  }
  Receiver(const Receiver& o) : Receiver(o.s_) {}
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { s_->receivers.fetch_sub(1); }
  T latest() const { return s_->watch.get(); }
  std::uint64_t version() const { return s_->watch.version(); }
  bool closed() const { return s_->closed.load(); }
  // Waits for a value newer than `seen`; nullopt when `cancel` fires first.
  std::optional<T> changed(std::uint64_t& seen, const platform::CancellationToken& cancel) const {
    return s_->watch.changed(seen, cancel);
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (s_) {
      s_->closed.store(true);
      s_->watch.send(s_->watch.get());  // wakes waiting receivers
    }
  }
  bool has_receiver() const { return s_ && s_->receivers.load() > 0; }
  // false when no receiver exists (the value is dropped).
  bool send(T v) {
    if (!has_receiver()) return false;
    s_->watch.send(std::move(v));
    return true;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(T initial = T{}) {
  auto s = std::make_shared<ChannelState<T>>();
  s->watch.send(std::move(initial));
  Receiver<T> r(s);
  return {Sender<T>(s), std::move(r)};
}

// The progress of one upload step: messages for the message store, attachments for
// the attachment upload.
struct UploadProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const UploadProgress&) const = default;
};

// One retry of a request: 1 for the first retry, out of `max_retries` (always 3).
struct RetryTick {
  std::uint32_t retry = 0;
  std::uint32_t max_retries = 0;
  bool operator==(const RetryTick&) const = default;
};

}  // namespace qm::upload
