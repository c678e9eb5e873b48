#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock.h"

namespace qm::platform {
namespace {
using namespace std::chrono_literals;

TEST(Cancellation, CancelWakesASleepingTask) {
  CancellationToken token;
  auto sleeper = std::async(std::launch::async, [&] { return token.sleep_for(1h); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  // The one-hour sleep must end because of the cancel, reporting that it was cut short.
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
}

TEST(Cancellation, FullSleepReportsTrue) {
  CancellationToken token;
  EXPECT_TRUE(token.sleep_for(1ms));
}

TEST(Cancellation, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken b = parent.child();
  CancellationToken grandchild = a.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
}

TEST(Cancellation, ChildOfCancelledParentStartsCancelled) {
  CancellationToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Cancellation, OnCancelRunsOnceAndRegistrationCanBeDropped) {
  CancellationToken t;
  std::atomic<int> hits{0};
  auto keep = t.on_cancel([&] { ++hits; });
  {
    auto dropped = t.on_cancel([&] { hits += 100; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(hits.load(), 1);
}

TEST(ManualClockTest, SleepAdvancesVirtualTimeAndStopsWhenCancelled) {
  ManualClock clock(std::chrono::system_clock::time_point{} + 1000s);
  CancellationToken t;
  auto mono0 = clock.monotonic();
  EXPECT_TRUE(clock.sleep_for(1500ms, t));
  EXPECT_EQ(clock.monotonic() - mono0, 1500ms);
  EXPECT_EQ(clock.now().time_since_epoch(), 1001500ms);
  t.cancel();
  EXPECT_FALSE(clock.sleep_for(1s, t));
  EXPECT_EQ(clock.slept(), 1500ms);
}

}  // namespace
}  // namespace qm::platform
