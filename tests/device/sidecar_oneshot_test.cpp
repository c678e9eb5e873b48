// The sidecar client against the stand-in, run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "device/sidecar.h"
#include "device/standin_fixture.h"
#include "logging/log.h"

namespace qm::device::sidecar {
namespace {

using test::SidecarStandin;

using test::kUdid;

std::string scenario_with(const std::string& commands_json, const std::string& device_extra = "") {
  return std::string(R"({"devices":[{"udid":")") + kUdid +
         R"(","name":"Test iPhone","ios":"17.4.1","productType":"iPhone14,2","serialNumber":"F2LXK0ABCD12",)"
         R"("paired":true,"willEncrypt":false,"deviceFreeBytes":32212254720,"deviceTotalBytes":128849018880)" +
         device_extra + R"(}],"commands":)" + commands_json + "}";
}

Timings fast() {
  Timings t;
  t.retry_delay = std::chrono::milliseconds(50);
  return t;
}

TEST(SidecarOneshot, PhoneOperationsReadTheirAnswers) {
  SidecarStandin s(scenario_with("{}"));
  auto list = list_devices(fast());
  ASSERT_TRUE(list.has_value()) << list.error().fmt();
  EXPECT_EQ(*list, std::vector<std::string>{kUdid});

  auto rec = info(kUdid, fast());
  ASSERT_TRUE(rec.has_value()) << rec.error().fmt();
  EXPECT_EQ(rec->name, "Test iPhone");
  EXPECT_TRUE(rec->paired);
  EXPECT_EQ(rec->device_total_bytes, 128849018880u);
  EXPECT_EQ(rec->serial_number, "F2LXK0ABCD12");

  auto vp = validate_pair(kUdid, fast());
  ASSERT_TRUE(vp.has_value()) << vp.error().fmt();
  EXPECT_TRUE(vp->valid);

  auto env = check_env(fast());
  ASSERT_TRUE(env.has_value()) << env.error().fmt();
  EXPECT_FALSE(env->sidecar_version.empty());

  // Every argument travels as its own argv entry.
  const auto infos = s.calls_of("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["argv"], (nlohmann::json{"info", "--udid", kUdid}));
}

TEST(SidecarOneshot, AnswerRuleTable) {
  struct Case {
    const char* name;
    std::string list_action;
    bool ok;
    std::string want;  // joined UDIDs on success, display text (or its start) on failure
  };
  const std::vector<Case> cases = {
      {"last line wins over earlier lines and a failing exit status",
       R"({"stdout":["progress 1","progress 2"],"answer":{"ok":true,"udids":["a"]},"exitCode":1})",
       true, "a"},
      {"only ok false", R"({"answer":{"ok":false}})", false, "sidecar reported error [Unknown]: "},
      {"error is a number", R"({"answer":{"ok":false,"error":5,"detail":"d"}})", false,
       "sidecar reported error [Unknown]: d"},
      {"ok as a string is success", R"({"answer":{"ok":"false","udids":["b"]}})", true, "b"},
      {"trailing empty line", R"({"answer":{"ok":true,"udids":["c"]},"stdoutAfter":[""]})", false,
       "sidecar exited with status 0: "},
      {"not JSON", R"({"answer":"udids: a"})", false, "sidecar JSON parse failed: "},
      {"duplicate key", R"({"answer":{"$raw":"{\"udids\":[\"a\"],\"udids\":[\"b\"]}\n"}})", false,
       "sidecar JSON parse failed: "},
      {"answer without udids", R"({"answer":{"ok":true}})", false,
       "sidecar JSON parse failed: missing field"},
      {"stderr only, exit 2", R"({"stderr":["boom happened"],"noAnswer":true,"exitCode":2})", false,
       "sidecar exited with status 2: "},
      {"killed by a signal", R"({"noAnswer":true,"signal":9})", false,
       "sidecar exited with status -1: "},
  };
  for (const auto& c : cases) {
    SidecarStandin s(scenario_with(R"({"list":)" + c.list_action + "}"));
    Timings t = fast();
    auto r = run_oneshot({"list"}, std::nullopt, t.list_timeout, t);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().fmt();
      auto l = ListResult::from_json(*r);
      ASSERT_TRUE(l.has_value()) << c.name;
      ASSERT_EQ(l->udids.size(), 1u) << c.name;
      EXPECT_EQ(l->udids[0], c.want) << c.name;
    } else {
      std::string text;
      if (r.has_value()) {
        auto l = ListResult::from_json(*r);
        ASSERT_FALSE(l.has_value()) << c.name;
        text = DeviceError::json_parse(l.error().message).fmt();
      } else {
        text = r.error().fmt();
      }
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.name << ": " << text;
    }
  }
}

TEST(SidecarOneshot, ExitedCarriesRedactedStandardError) {
  const std::string udid40(40, 'B');
  SidecarStandin s(scenario_with(R"({"list":{"stderr":["phone )" + udid40 +
                                 R"( gone"],"noAnswer":true,"exitCode":2}})"));
  auto r = list_devices(fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::Exited);
  EXPECT_EQ(r.error().status(), 2);
  EXPECT_NE(r.error().stderr_text().find("phone <UDID_REDACTED> gone\n"), std::string::npos)
      << r.error().stderr_text();
  EXPECT_EQ(r.error().stderr_text().find(udid40), std::string::npos);
}

TEST(SidecarOneshot, RetriesOnlyTheTwoTransientCodes) {
  {
    SidecarStandin s(scenario_with(
        R"({"validate-pair":[{"fail":{"error":"LockdowndConnectFailed","detail":"lost"}},{}]})"));
    auto r = validate_pair(kUdid, fast());
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(s.calls_of("validate-pair").size(), 2u);
  }
  {
    SidecarStandin s(
        scenario_with(R"({"pair":{"fail":{"error":"DeviceLocked","detail":"unlock"}}})"));
    auto r = pair(kUdid, fast());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "sidecar reported error [DeviceLocked]: unlock");
    EXPECT_EQ(s.calls_of("pair").size(), 1u);
  }
  {
    SidecarStandin s(scenario_with(R"({"list":{"fail":{"error":"DeviceDisconnectedOrTimeout"}}})"));
    auto r = list_devices(fast());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "DeviceDisconnectedOrTimeout");
    EXPECT_EQ(s.calls_of("list").size(), 2u);  // never a third attempt
  }
  {
    SidecarStandin s(scenario_with(R"({"check-env":{"fail":{"error":"LockdowndConnectFailed"}}})"));
    EXPECT_FALSE(check_env(fast()).has_value());
    EXPECT_EQ(s.calls_of("check-env").size(), 1u);  // check-env is never retried
  }
}

TEST(SidecarOneshot, PairAnswersFalseWhenDenied) {
  SidecarStandin s(scenario_with("{}", R"(,"onPair":"deny")"));
  auto r = pair(kUdid, fast());
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_FALSE(*r);
}

TEST(SidecarOneshot, HungSidecarIsKilledAndReapedAtItsTimeout) {
  SidecarStandin s(scenario_with(R"({"pair":{"hang":true}})"));
  Timings t = fast();
  t.pair_timeout = std::chrono::milliseconds(1500);
  logging::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  auto r = pair(kUdid, t);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "DeviceDisconnectedOrTimeout");
  EXPECT_EQ(r.error().detail(), "sidecar pair timed out after 1s");
  // The time-out counts as transient: one more try, which times out too. (How far a
  // slow-starting stand-in got before its time-out does not matter here.)
  EXPECT_EQ(cap.find("transient sidecar error \u2014 retrying once after 2s").size(), 1u);
  EXPECT_GE(took, 2 * t.pair_timeout + t.retry_delay);
  // Both children were killed and reaped: none is left, not even as a zombie.
  EXPECT_EQ(test::own_children(), std::vector<pid_t>{});
  for (const auto& c : s.calls_of("pair")) EXPECT_TRUE(test::child_ended(c["pid"].get<pid_t>()));
}

TEST(SidecarOneshot, CancellationKillsTheChild) {
  SidecarStandin s(scenario_with(R"({"list":{"hang":true}})"));
  platform::CancellationToken cancel;
  std::thread canceller([&] {
    // Cancelled once the stand-in runs (it logs its call first thing).
    EXPECT_TRUE(test::eventually([&] { return !s.calls_of("list").empty(); }));
    cancel.cancel();
  });
  auto r = list_devices(fast(), &cancel);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::Cancelled);
  const auto calls = s.calls_of("list");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(test::child_ended(calls[0]["pid"].get<pid_t>()));
  EXPECT_EQ(test::own_children(), std::vector<pid_t>{});
}

TEST(SidecarOneshot, EncryptionOffSendsThePasswordOnStandardInputOnly) {
  const std::string password = "correct horse battery";
  SidecarStandin s(
      scenario_with("{}", R"(,"willEncrypt":true,"encryptionPassword":"correct horse battery")"));
  logging::Capture cap;
  auto wrong = encryption_off(kUdid, "nope", fast());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), DeviceError::Kind::Reported);
  EXPECT_EQ(s.calls_of("encryption-off").size(), 1u);  // not retried

  auto r = encryption_off(kUdid, password, fast());
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  auto calls = s.calls_of("encryption-off");
  ASSERT_EQ(calls.size(), 2u);
  calls.erase(calls.begin());
  EXPECT_EQ(calls[0]["argv"],
            (nlohmann::json{"encryption-off", "--udid", kUdid, "--password-stdin"}));
  EXPECT_EQ(calls[0]["stdin"], "<password>\n");  // the password and one line feed, nothing else
  EXPECT_EQ(calls[0]["stdinEof"], true);
  EXPECT_EQ(calls[0]["passwordMatched"], true);
  for (const auto& rec : cap.records()) {
    EXPECT_EQ(rec.message.find(password), std::string::npos);
    for (const auto& f : rec.fields)
      EXPECT_EQ(logging::value_text(f.value).find(password), std::string::npos);
  }
}

TEST(SidecarOneshot, MissingExecutableIsNotFound) {
  test::TempDir empty;
  test::ScopedEnv res("QUILLMARK_RESOURCE_DIR", empty.path().string());
  auto r = list_devices(fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "sidecar binary not found at expected path");
}

}  // namespace
}  // namespace qm::device::sidecar
