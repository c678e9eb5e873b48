#include "upload/throughput.h"

#include <algorithm>
#include <cstring>

namespace qm::upload {

void count_sent_piece(UploadMeter& meter, std::atomic<std::uint64_t>& own, std::uint64_t k) {
  std::uint64_t before = own.load();
  for (;;) {
    const std::uint64_t after = before > k ? before - k : 0;
    if (own.compare_exchange_weak(before, after)) break;
  }
  // Only what this upload still had declared leaves the meter's in-flight count, so a
  // piece counted after its guard ended cannot push the shared counter below zero.
  const std::uint64_t release = std::min(k, before);
  if (release > 0) meter.in_flight_bytes.fetch_sub(release);
  meter.bytes_sent.fetch_add(k);
}

InFlight::InFlight(std::shared_ptr<UploadMeter> meter)
    : meter_(std::move(meter)), own_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  meter_->active_uploads.fetch_add(1);
}

InFlight::InFlight(InFlight&& o) noexcept : meter_(std::move(o.meter_)), own_(std::move(o.own_)) {}

InFlight::~InFlight() {
  if (!meter_) return;
  meter_->active_uploads.fetch_sub(1);
  const std::uint64_t left = own_->exchange(0);
  if (left > 0) meter_->in_flight_bytes.fetch_sub(left);
}

InFlight start_upload(const std::shared_ptr<UploadMeter>& meter) {
  return InFlight(meter);
}

namespace {

void declare(UploadMeter& meter, std::atomic<std::uint64_t>& own, std::uint64_t n) {
  own.fetch_add(n);
  meter.in_flight_bytes.fetch_add(n);
}

}  // namespace

platform::BodyStream InFlight::part(std::shared_ptr<const std::string> body) {
  declare(*meter_, *own_, body->size());
  struct State {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<UploadMeter> meter;
    std::shared_ptr<std::atomic<std::uint64_t>> own;
    std::size_t pos = 0;
  };
  auto st = std::make_shared<State>(State{std::move(body), meter_, own_, 0});
  platform::BodyStream s;
  s.size = st->body->size();
  s.read = [st](char* buf,
                std::size_t cap) -> platform::Expected<std::size_t, platform::BodyReadError> {
    const std::size_t left = st->body->size() - st->pos;
    const std::size_t k = std::min({left, cap, kCountingPieceBytes});
    if (k == 0) return std::size_t{0};
    std::memcpy(buf, st->body->data() + st->pos, k);
    st->pos += k;
    count_sent_piece(*st->meter, *st->own, k);
    return k;
  };
  // A resend from the start (a fresh connection) sends the bytes again; they are
  // counted again as sent, since they do go out again.
  s.rewind = [st] {
    st->pos = 0;
    return true;
  };
  return s;
}

platform::BodyStream InFlight::part(platform::BodyStream inner, std::uint64_t size) {
  declare(*meter_, *own_, size);
  auto meter = meter_;
  auto own = own_;
  platform::BodyStream s;
  s.size = size;
  auto read = std::move(inner.read);
  s.read = [read = std::move(read), meter, own](
               char* buf,
               std::size_t cap) -> platform::Expected<std::size_t, platform::BodyReadError> {
    auto r = read(buf, std::min(cap, kCountingPieceBytes));
    if (r && *r > 0) count_sent_piece(*meter, *own, *r);
    return r;
  };
  s.rewind = std::move(inner.rewind);
  return s;
}

nlohmann::ordered_json SyncThroughputEvent::to_json() const {
  nlohmann::ordered_json j;
  j["deltaBytes"] = delta_bytes;
  j["elapsedMs"] = elapsed_ms;
  j["busyMs"] = busy_ms;
  j["inFlightBytes"] = in_flight_bytes;
  return j;
}

void ThroughputWindow::sample(std::uint64_t active, std::uint64_t in_flight) {
  ++samples_;
  if (active != 0) {
    ++busy_;
    peak_ = std::max(peak_, in_flight);
  }
}

SyncThroughputEvent ThroughputWindow::close(std::chrono::nanoseconds elapsed, std::uint64_t sent) {
  SyncThroughputEvent ev;
  const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
  ev.elapsed_ms = static_cast<std::uint64_t>(ns / 1'000'000);
  ev.delta_bytes = sent >= last_sent_ ? sent - last_sent_ : 0;
  last_sent_ = sent;
  ev.busy_ms = std::min<std::uint64_t>(ev.elapsed_ms, ev.elapsed_ms * busy_ / kSamplesPerEvent);
  ev.in_flight_bytes = peak_;
  samples_ = 0;
  busy_ = 0;
  peak_ = 0;
  return ev;
}

ThroughputEmitterGuard::~ThroughputEmitterGuard() {
  if (thread_.joinable()) {
    stop_.cancel();
    thread_.join();
  }
}

ThroughputEmitterGuard spawn_throughput_emitter(std::shared_ptr<platform::EventSink> events,
                                                std::shared_ptr<UploadMeter> meter,
                                                std::shared_ptr<platform::Clock> clock) {
  platform::CancellationToken stop;
  std::jthread t(
      [events = std::move(events), meter = std::move(meter), clock = std::move(clock), stop] {
        ThroughputWindow window(meter->bytes_sent.load());
        auto last = clock->monotonic();
        // A fixed-rate ticker: each tick is due 100 ms after the previous one was due, so
        // a late wake-up does not shift the ones after it. The first tick is immediate.
        auto due = last;
        for (;;) {
          for (std::uint32_t i = 0; i < kSamplesPerEvent; ++i) {
            due += kThroughputTick;
            const auto now = clock->monotonic();
            if (due > now) {
              const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
              if (!clock->sleep_for(wait, stop)) return;
            }
            if (stop.is_cancelled()) return;
            window.sample(meter->active_uploads.load(), meter->in_flight_bytes.load());
          }
          const auto now = clock->monotonic();
          const auto ev = window.close(now - last, meter->bytes_sent.load());
          last = now;
          if (stop.is_cancelled()) return;
          try {
            events->emit(kSyncThroughputEvent, ev.to_json());
          } catch (...) {
            // A page that cannot take the event does not stop the meter.
          }
        }
      });
  return ThroughputEmitterGuard(std::move(stop), std::move(t));
}

}  // namespace qm::upload
