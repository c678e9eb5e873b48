#include "upload/throughput.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "support/recording_sink.h"

namespace qm::upload {
namespace {

// Drains a stream the way the HTTP client does, recording what the meter looks like
// after each piece.
struct Drained {
  std::vector<std::uint64_t> piece_sizes;
  std::vector<std::uint64_t> in_flight_after;
};
Drained drain(platform::BodyStream& s, const UploadMeter& m, std::size_t cap = 1 << 20,
              std::size_t max_pieces = SIZE_MAX) {
  Drained d;
  std::vector<char> buf(cap);
  while (d.piece_sizes.size() < max_pieces) {
    auto r = s.read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    d.piece_sizes.push_back(*r);
    d.in_flight_after.push_back(m.in_flight_bytes.load());
  }
  return d;
}

TEST(ThroughputMeter, DeclaredBodyIsInFlightThenCountedInPiecesOf64KiB) {
  auto meter = std::make_shared<UploadMeter>();
  auto body = std::make_shared<const std::string>(200'000, 'x');
  {
    InFlight guard = start_upload(meter);
    EXPECT_EQ(meter->active_uploads.load(), 1u);
    auto stream = guard.part(body);
    EXPECT_EQ(stream.size, 200'000u);
    EXPECT_EQ(meter->in_flight_bytes.load(), 200'000u);
    EXPECT_EQ(meter->bytes_sent.load(), 0u);
    auto d = drain(stream, *meter);
    EXPECT_EQ(d.piece_sizes, (std::vector<std::uint64_t>{65'536, 65'536, 65'536, 3'392}));
    EXPECT_EQ(d.in_flight_after, (std::vector<std::uint64_t>{134'464, 68'928, 3'392, 0}));
    EXPECT_EQ(meter->bytes_sent.load(), 200'000u);
  }
  EXPECT_EQ(meter->active_uploads.load(), 0u);
  EXPECT_EQ(meter->in_flight_bytes.load(), 0u);
}

TEST(ThroughputMeter, FailedUploadReleasesWhatItNeverSent) {
  auto meter = std::make_shared<UploadMeter>();
  auto body = std::make_shared<const std::string>(200'000, 'x');
  platform::BodyStream stream;
  {
    InFlight guard = start_upload(meter);
    stream = guard.part(body);
    drain(stream, *meter, 1 << 20, 1);
    EXPECT_EQ(meter->in_flight_bytes.load(), 134'464u);
  }
  EXPECT_EQ(meter->active_uploads.load(), 0u);
  EXPECT_EQ(meter->in_flight_bytes.load(), 0u);
  EXPECT_EQ(meter->bytes_sent.load(), 65'536u);
  // A piece that goes out after its guard ended is sent bytes, but cannot take the
  // shared in-flight count below zero.
  drain(stream, *meter, 1 << 20, 1);
  EXPECT_EQ(meter->in_flight_bytes.load(), 0u);
  EXPECT_EQ(meter->bytes_sent.load(), 131'072u);
}

TEST(ThroughputMeter, ConcurrentGuardsKeepTheirOwnShare) {
  auto meter = std::make_shared<UploadMeter>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([meter] {
      for (int i = 0; i < 50; ++i) {
        InFlight g = start_upload(meter);
        auto s1 = g.part(std::make_shared<const std::string>(100'000, 'a'));
        auto s2 = g.part(std::make_shared<const std::string>(1'000, 'b'));
        drain(s1, *meter, 1 << 20, 1);  // partly sent, then the upload "fails"
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(meter->active_uploads.load(), 0u);
  EXPECT_EQ(meter->in_flight_bytes.load(), 0u);
  EXPECT_EQ(meter->bytes_sent.load(), 8u * 50u * 65'536u);
}

TEST(ThroughputWindow, BusyShareAndPeakFollowTheSamples) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;  // active, in flight
    std::chrono::milliseconds elapsed;
    std::uint64_t sent;
    SyncThroughputEvent expected;
  };
  const std::vector<Case> cases = {
      {"idle second",
       std::vector<std::pair<std::uint64_t, std::uint64_t>>(10, {0, 0}),
       std::chrono::milliseconds(1000),
       0,
       {0, 1000, 0, 0}},
      {"busy at 4 of 10",
       {{1, 10}, {1, 50}, {0, 999}, {1, 20}, {0, 0}, {0, 0}, {2, 30}, {0, 0}, {0, 0}, {0, 0}},
       std::chrono::milliseconds(1000),
       4096,
       {4096, 1000, 400, 50}},
      {"busy throughout a late interval",
       std::vector<std::pair<std::uint64_t, std::uint64_t>>(10, {1, 7}),
       std::chrono::milliseconds(1003),
       10,
       {10, 1003, 1003, 7}},
  };
  for (const auto& c : cases) {
    ThroughputWindow w(0);
    for (auto [a, f] : c.samples) w.sample(a, f);
    EXPECT_EQ(w.close(c.elapsed, c.sent), c.expected) << c.name;
  }
}

TEST(ThroughputWindow, DeltaIsSinceThePreviousEventAndNeverNegative) {
  ThroughputWindow w(100);
  EXPECT_EQ(w.close(std::chrono::milliseconds(1000), 300).delta_bytes, 200u);
  EXPECT_EQ(w.close(std::chrono::milliseconds(1000), 300).delta_bytes, 0u);
  EXPECT_EQ(w.close(std::chrono::milliseconds(1000), 250).delta_bytes, 0u);
  EXPECT_EQ(w.close(std::chrono::nanoseconds(1'000'999'999), 250).elapsed_ms, 1000u);
}

// A clock whose sleeps advance virtual time and then let the test act at that tick.
class SteppedClock : public platform::Clock {
 public:
  explicit SteppedClock(std::function<void(int tick)> on_tick) : on_tick_(std::move(on_tick)) {}
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool sleep_for(std::chrono::milliseconds d, const platform::CancellationToken& c) const override {
    if (c.is_cancelled()) return false;
    int tick;
    {
      std::lock_guard lock(mu_);
      mono_ += d;
      tick = ++ticks_;
    }
    on_tick_(tick);
    return !c.is_cancelled();
  }

 private:
  std::function<void(int)> on_tick_;
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
  mutable int ticks_ = 0;
};

TEST(ThroughputEmitter, EmitsEveryTenthSampleWithMeasuredIntervals) {
  auto app = std::make_shared<test::RecordingSink>();
  auto meter = std::make_shared<UploadMeter>();
  meter->bytes_sent = 1000;  // sent before the emitter started: not reported
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  auto clock = std::make_shared<SteppedClock>([&](int tick) {
    // Interval 1: active during ticks 3..6 with 500 bytes in flight, 2048 bytes sent.
    if (tick == 3) {
      meter->active_uploads = 1;
      meter->in_flight_bytes = 500;
    }
    if (tick == 7) {
      meter->active_uploads = 0;
      meter->in_flight_bytes = 0;
      meter->bytes_sent += 2048;
    }
    std::unique_lock lock(mu);
    seen = tick;
    cv.notify_all();
    // Hold the emitter after the third interval until the guard stops it.
    if (tick > 30) cv.wait_for(lock, std::chrono::milliseconds(50));
  });
  {
    auto guard = spawn_throughput_emitter(app, meter, clock);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen > 30; });
  }
  auto evs = app->payloads(kSyncThroughputEvent);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].dump(),
            R"({"deltaBytes":2048,"elapsedMs":1000,"busyMs":400,"inFlightBytes":500})");
  EXPECT_EQ(evs[1].dump(), R"({"deltaBytes":0,"elapsedMs":1000,"busyMs":0,"inFlightBytes":0})");
  EXPECT_EQ(evs[2].dump(), evs[1].dump());
}

}  // namespace
}  // namespace qm::upload
