#pragma once
// Upload throughput meter: shared counters that every upload of one client writes and
// the run's emitter samples to report "sync-throughput" to the page about once a second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"

namespace qm::upload {

struct UploadMeter {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> active_uploads{0};
  std::atomic<std::uint64_t> in_flight_bytes{0};
};

// Lowers `own` by up to `k` (never below 0) and the meter's in-flight bytes by what
// `own` actually gave up, then counts `k` as sent.
void count_sent_piece(UploadMeter& meter, std::atomic<std::uint64_t>& own, std::uint64_t k);

// One upload in progress; its destruction ends it.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<UploadMeter> meter);
  ~InFlight();
  InFlight(InFlight&& o) noexcept;
  InFlight& operator=(InFlight&&) = delete;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Declares `body` as in flight and returns a stream that counts each piece (at most
  // 64 KiB) as sent when the HTTP client takes it.
  platform::BodyStream part(std::shared_ptr<const std::string> body);
  // The same for a body that is read from elsewhere (a file opened for the request):
  // `size` is declared at once and the pieces of `inner` are counted as they go out.
  platform::BodyStream part(platform::BodyStream inner, std::uint64_t size);

  std::uint64_t own_in_flight() const { return own_->load(); }

 private:
  std::shared_ptr<UploadMeter> meter_;
  std::shared_ptr<std::atomic<std::uint64_t>> own_;
};

// UploadMeter::start.
InFlight start_upload(const std::shared_ptr<UploadMeter>& meter);

inline constexpr std::size_t kCountingPieceBytes = 65'536;
inline constexpr std::chrono::milliseconds kThroughputTick{100};
inline constexpr std::uint32_t kSamplesPerEvent = 10;

struct SyncThroughputEvent {
  std::uint64_t delta_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t busy_ms = 0;
  std::uint64_t in_flight_bytes = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const SyncThroughputEvent&) const = default;
};

// The arithmetic of one emitter interval, kept apart from the timer so it can be
// checked sample by sample.
class ThroughputWindow {
 public:
  explicit ThroughputWindow(std::uint64_t sent_at_start) : last_sent_(sent_at_start) {}
  void sample(std::uint64_t active, std::uint64_t in_flight);
  // Closes the interval: `elapsed` since the previous close, `sent` the meter's total.
  SyncThroughputEvent close(std::chrono::nanoseconds elapsed, std::uint64_t sent);

 private:
  std::uint64_t last_sent_;
  std::uint32_t samples_ = 0;
  std::uint32_t busy_ = 0;
  std::uint64_t peak_ = 0;
};

// Holds the emitter thread; destroying it stops the thread at once (no final event).
class ThroughputEmitterGuard {
 public:
  ThroughputEmitterGuard() = default;
  ThroughputEmitterGuard(platform::CancellationToken stop, std::jthread t)
      : stop_(std::move(stop)), thread_(std::move(t)) {}
  ThroughputEmitterGuard(ThroughputEmitterGuard&&) = default;
  ThroughputEmitterGuard& operator=(ThroughputEmitterGuard&&) = default;
  ~ThroughputEmitterGuard();

 private:
  platform::CancellationToken stop_;
  std::jthread thread_;
};

inline constexpr const char* kSyncThroughputEvent = "sync-throughput";

// Samples the meter every 100 ms of `clock` and emits "sync-throughput" every tenth
// sample until the guard is dropped.
ThroughputEmitterGuard spawn_throughput_emitter(
    std::shared_ptr<platform::EventSink> events, std::shared_ptr<UploadMeter> meter,
    std::shared_ptr<platform::Clock> clock = platform::system_clock());

}  // namespace qm::upload
