#include "upload/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "error/network.h"
#include "logging/log.h"
#include "platform/authorized_call.h"
#include "upload/token_source.h"

namespace qm::upload {
namespace {

AppError http(std::uint16_t status, std::string message = "") {
  if (message.empty()) message = "HTTP " + std::to_string(status);
  return AppError::network(error::code_for_status(status), message, status, "imessages/store");
}
AppError transport(const char* code) {
  return AppError::network(code, "The connection dropped.");
}

// Draws jitter from a seeded generator and records every draw.
class SeededJitter : public platform::Jitter {
 public:
  explicit SeededJitter(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t upto(std::uint64_t max_ms) override {
    draws.push_back(std::uniform_int_distribution<std::uint64_t>(0, max_ms)(rng_));
    return draws.back();
  }
  std::vector<std::uint64_t> draws;

 private:
  std::mt19937_64 rng_;
};

struct Outcome {
  int attempts;
  bool ok;
  std::vector<std::int64_t> waits_ms;
};

// Runs the policy over a scripted sequence of attempt results (nullopt = success).
Outcome run(const std::vector<std::optional<AppError>>& script, std::uint64_t seed,
            std::vector<RetryTick>* ticks = nullptr) {
  platform::ManualClock clock;
  SeededJitter jitter(seed);
  auto [tx, rx] = make_channel<RetryTick>();
  std::uint64_t seen = rx.version();
  RetryContext ctx{&clock, &jitter, ticks ? &tx : nullptr};
  std::size_t i = 0;
  std::vector<std::int64_t> waits;
  auto last_slept = clock.slept();
  auto r = retry_async<int>(
      [&]() -> Result<int> {
        const auto now = clock.slept();
        if (i > 0) waits.push_back((now - last_slept).count());
        last_slept = now;
        if (ticks && rx.version() != seen) {
          seen = rx.version();
          ticks->push_back(rx.latest());
        }
        const auto& step = script.at(std::min(i, script.size() - 1));
        ++i;
        if (step) return *step;
        return 7;
      },
      ctx);
  return {static_cast<int>(i), r.has_value(), waits};
}

TEST(RetryPolicy, GiveUpTableOverStatusSequences) {
  const std::optional<AppError> ok;
  struct Case {
    const char* name;
    std::vector<std::optional<AppError>> script;
    int attempts;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"503 always: 4 attempts", {http(503)}, 4, false},
      {"500, 500, 200", {http(500), http(500), ok}, 3, true},
      {"404 at once", {http(404)}, 1, false},
      {"410 at once", {http(410)}, 1, false},
      {"422 at once", {http(422)}, 1, false},
      {"403 at once", {http(403)}, 1, false},
      {"409 at once", {http(409)}, 1, false},
      {"408 retried", {http(408), ok}, 2, true},
      {"429 retried", {http(429), http(429), http(429), http(429)}, 4, false},
      {"401 then success", {http(401), ok}, 2, true},
      {"401, 401", {http(401), http(401)}, 2, false},
      {"401, 500, 401", {http(401), http(500), http(401)}, 3, false},
      {"500 whose text names HTTP 410",
       {http(500, "Message upload HTTP 500: upstream said HTTP 410")},
       1,
       false},
      {"transport failure retried", {transport("net.connection_dropped"), ok}, 2, true},
      {"no token, four times",
       {AppError::auth("auth.unspecified", "ensure_valid_token: not signed in")},
       4,
       false},
      {"the call's account signed out: at once",
       {AppError::auth("auth.no_session", "the signed-in account changed during the sync")},
       1,
       false},
      {"account deleted, any kind", {AppError::auth("auth.user_not_found", "gone")}, 1, false},
      {"account deleted as a parse error", {AppError::parse("x", "auth.user_not_found")}, 1, false},
      {"status below 400 retried", {http(302), ok}, 2, true},
  };
  for (const auto& c : cases) {
    const auto o = run(c.script, 42);
    EXPECT_EQ(o.attempts, c.attempts) << c.name;
    EXPECT_EQ(o.ok, c.ok) << c.name;
  }
}

TEST(RetryPolicy, WaitsAreBasePlusJitterAndTicksArePublished) {
  for (std::uint64_t seed : {1u, 2u, 3u, 99u}) {
    std::vector<RetryTick> ticks;
    const auto o = run({http(503)}, seed, &ticks);
    ASSERT_EQ(o.waits_ms.size(), 3u);
    EXPECT_GE(o.waits_ms[0], 500);
    EXPECT_LE(o.waits_ms[0], 1000);
    EXPECT_GE(o.waits_ms[1], 1000);
    EXPECT_LE(o.waits_ms[1], 1500);
    EXPECT_GE(o.waits_ms[2], 2000);
    EXPECT_LE(o.waits_ms[2], 2500);
    EXPECT_EQ(ticks, (std::vector<RetryTick>{{1, 3}, {2, 3}, {3, 3}}));
  }
  // The same seed gives the same waits.
  EXPECT_EQ(run({http(503)}, 7).waits_ms, run({http(503)}, 7).waits_ms);
}

TEST(RetryPolicy, NoWaitBeforeAPermanentRefusal) {
  EXPECT_TRUE(run({http(404)}, 1).waits_ms.empty());
  EXPECT_EQ(run({http(401), http(401)}, 1).waits_ms.size(), 1u);
}

TEST(RetryPolicy, TicksWithoutAReceiverAreDropped) {
  platform::ManualClock clock;
  platform::FixedJitter jitter(0);
  auto state = std::make_shared<ChannelState<RetryTick>>();
  Sender<RetryTick> tx(state);
  { Receiver<RetryTick> gone(state); }
  RetryContext ctx{&clock, &jitter, &tx};
  int n = 0;
  auto r = retry_async<int>(
      [&]() -> Result<int> { return ++n < 3 ? Result<int>(http(500)) : Result<int>(1); }, ctx);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(tx.has_receiver());
  EXPECT_EQ(state->watch.version(), 0u);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1500));
}

TEST(RetryPolicy, BailLinesNameTheReason) {
  logging::Capture cap;
  run({http(401), http(401)}, 1);
  run({http(422)}, 1);
  auto recs = cap.records();
  int again = 0, rejected = 0, retrying = 0;
  for (const auto& r : recs) {
    if (r.message.rfind("iMessage upload bailing — 401 again after token refresh: ", 0) == 0)
      ++again;
    if (r.message.rfind(
            "iMessage upload bailing without retry — sync-range rejected (client bug): ", 0) == 0) {
      ++rejected;
      EXPECT_EQ(r.level, logging::Level::Error);
    }
    if (r.message == "iMessage upload: attempt failed; retrying after backoff") {
      ++retrying;
      EXPECT_EQ(logging::value_text(*logging::field(r, "error_code")), "net.http_401");
      EXPECT_EQ(logging::value_text(*logging::field(r, "attempt")), "1");
      EXPECT_EQ(logging::value_text(*logging::field(r, "max_attempts")), "4");
    }
  }
  EXPECT_EQ(again, 1);
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(retrying, 1);
}

TEST(RetryPolicy, UnauthorizedTest) {
  struct Case {
    AppError e;
    bool expected;
  };
  const std::vector<Case> cases = {
      {AppError::network("net.http_5xx", "x", 401), true},
      {AppError::network("net.http_401", "x"), true},
      {AppError::network("net.unspecified", "got HTTP 401 back"), true},
      {AppError::network("net.unspecified", "request was UnAuthorized"), true},
      {AppError::network("net.unspecified", "http 401"), false},
      {AppError::auth("auth.unspecified", "HTTP 401 unauthorized"), false},
      {AppError::network("net.http_403", "forbidden", 403), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unauthorized_err(c.e), c.expected) << c.e.message();
}

TEST(RetryPolicy, SessionReasonFrom401Body) {
  const std::vector<std::pair<std::string, SessionEndReason>> cases = {
      {R"({"detail":"User not found"})", SessionEndReason::AccountDeleted},
      {R"({"detail":"The USER DOES NOT EXIST anymore"})", SessionEndReason::AccountDeleted},
      {R"({"detail":"Token expired"})", SessionEndReason::Expired},
      {R"({"detail":["user not found"]})", SessionEndReason::Expired},
      {R"(["user not found"])", SessionEndReason::Expired},
      {"user not found", SessionEndReason::Expired},
      {"", SessionEndReason::Expired},
  };
  for (const auto& [body, reason] : cases)
    EXPECT_EQ(session_reason_from_401_body(body), reason) << body;
}

}  // namespace
}  // namespace qm::upload

namespace qm::upload {
namespace {

TEST(RetryPolicy, SourceTextsNameTheRetryAndBailLines) {
  platform::ManualClock clock;
  SeededJitter jitter(3);
  const RetryTexts texts{"WhatsApp upload", "whatsapp",
                         "WhatsApp upload: attempt failed; retrying after backoff"};
  RetryContext ctx{&clock, &jitter, nullptr, &texts};
  int calls = 0;
  logging::Capture cap;
  auto r =
      retry_async<int>([&]() -> Result<int> { return ++calls == 1 ? http(503) : http(404); }, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 2);
  auto retry = cap.find("WhatsApp upload: attempt failed; retrying after backoff");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(retry[0], "source")), "whatsapp");
  bool bail = false;
  for (const auto& rec : cap.records())
    bail = bail ||
           rec.message.starts_with("WhatsApp upload bailing without retry — endpoint missing: ");
  EXPECT_TRUE(bail);
  EXPECT_TRUE(cap.find("iMessage upload: attempt failed; retrying after backoff").empty());
}

// The authorised call's order: a 401 gives one refresh of the refused token and one more
// send; a second 401 is reported with the fresh token.
TEST(AuthorizedCall, OneRefreshThenReportOfASecond401) {
  struct Case {
    std::vector<int> statuses;  // what each send answers (200 ends)
    int sends;
    bool ok;
    std::vector<std::string> refreshed, reported;
  };
  const Case cases[] = {
      {{200}, 1, true, {}, {}},
      {{500}, 1, false, {}, {}},
      {{401, 200}, 2, true, {"t1"}, {}},
      {{401, 401}, 2, false, {"t1"}, {"t2"}},
  };
  for (const auto& c : cases) {
    int sends = 0;
    std::vector<std::string> sent_with, refreshed, reported;
    auto r = platform::call_with_refresh(
        []() -> Result<std::string> { return std::string("t1"); },
        [&](const std::string& token) -> Result<int> {
          sent_with.push_back(token);
          const int status = c.statuses.at(static_cast<std::size_t>(sends++));
          if (status == 200) return 1;
          return http(static_cast<std::uint16_t>(status));
        },
        is_unauthorized_err,
        [&](const std::string& refused) -> Result<std::string> {
          refreshed.push_back(refused);
          return std::string("t2");
        },
        [&](const std::string& fresh) { reported.push_back(fresh); });
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(refreshed, c.refreshed);
    EXPECT_EQ(reported, c.reported);
    if (sends == 2) {
      EXPECT_EQ(sent_with[1], "t2");
    }
  }
}

}  // namespace
}  // namespace qm::upload
