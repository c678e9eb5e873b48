// Device polling and poll_once against the sidecar stand-in.
#include "device/device_manager.h"

#include <gtest/gtest.h>

#include "device/standin_fixture.h"
#include "logging/log.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::SidecarStandin;

constexpr const char* kUdidA = "00008030-001A2B3C4D5E6F70";
constexpr const char* kUdidB = "00008101-000A1B2C3D4E5F60";

std::string device(const char* udid, const std::string& extra = "") {
  return std::string(R"({"udid":")") + udid +
         R"(","name":"Phone","ios":"17.4","productType":"iPhone14,2","willEncrypt":false,"deviceFreeBytes":32212254720,"deviceTotalBytes":128849018880)" +
         extra + "}";
}

std::string phones(const std::vector<std::string>& devices, const std::string& rest = "") {
  std::string s = R"({"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) s += (i ? "," : "") + devices[i];
  return s + "]" + rest + "}";
}

ManagerOptions polling_options() {
  ManagerOptions o;
  o.sidecar.retry_delay = 20ms;
  o.poll_fast = 50ms;
  o.poll_slow = 150ms;
  o.backup_idle_step = 50ms;
  return o;
}

TEST(DevicePollOnce, StateTable) {
  struct Case {
    const char* name;
    std::string scenario;
    DeviceState state;
    bool has_device;
    std::optional<std::string> code;
    std::optional<std::string> detail_prefix;
  };
  const std::vector<Case> cases = {
      {"nothing attached", phones({}), DeviceState::Disconnected, false, std::nullopt,
       std::nullopt},
      {"usbmuxd unavailable", phones({device(kUdidA)}, R"(,"env":{"usbmuxdReachable":false})"),
       DeviceState::DriversNotInstalled, false, "UsbMuxdUnavailable", ""},
      {"list fails otherwise",
       phones({}, R"(,"commands":{"list":{"fail":{"error":"Weird","detail":"w"}}})"),
       DeviceState::Disconnected, false, "ListFailed", "sidecar reported error [Weird]: w"},
      {"two phones", phones({device(kUdidA), device(kUdidB)}), DeviceState::MultipleDevices, false,
       std::nullopt, std::nullopt},
      {"trusted phone", phones({device(kUdidA)}), DeviceState::Ready, true, std::nullopt,
       std::nullopt},
      {"untrusted phone", phones({device(kUdidA, R"(,"paired":false)")}), DeviceState::NeedsPairing,
       true, std::nullopt, std::nullopt},
      // A locked or untrusted phone that tells nothing about itself is still shown, by its
      // identifier, so the screen can offer what it needs.
      {"locked phone", phones({device(kUdidA, R"(,"locked":true)")}), DeviceState::Locked, true,
       "DeviceLocked", ""},
      {"trust denied",
       phones({device(kUdidA)},
              R"(,"commands":{"info":{"fail":{"error":"TrustRequiredOrDenied","detail":"t"}}})"),
       DeviceState::NeedsPairing, true, "TrustRequiredOrDenied", "t"},
      {"pairing missing",
       phones({device(kUdidA)},
              R"(,"commands":{"info":{"fail":{"error":"PairingInvalidOrMissing","detail":"p"}}})"),
       DeviceState::NeedsPairing, true, "PairingInvalidOrMissing", "p"},
      {"info fails otherwise",
       phones({device(kUdidA)}, R"(,"commands":{"info":{"fail":{"error":"Odd","detail":"o"}}})"),
       DeviceState::Detecting, false, "InfoFailed", "sidecar reported error [Odd]: o"},
      {"info record incomplete",
       phones({device(kUdidA)}, R"(,"commands":{"info":{"answer":{"udid":"x"}}})"),
       DeviceState::Detecting, false, "InfoFailed", "sidecar JSON parse failed: "},
  };
  auto app = std::make_shared<FakeApp>();
  for (const auto& c : cases) {
    SidecarStandin s(c.scenario);
    DeviceManager mgr(app, polling_options());
    const DeviceStatus st = mgr.poll_once();
    EXPECT_EQ(st.state, c.state) << c.name << ": " << device_state_name(st.state);
    EXPECT_EQ(st.device.has_value(), c.has_device) << c.name;
    if (st.device) {
      EXPECT_EQ(st.device->udid, kUdidA) << c.name;
    }
    EXPECT_EQ(st.error_code, c.code) << c.name;
    if (c.detail_prefix) {
      ASSERT_TRUE(st.error_detail.has_value()) << c.name;
      EXPECT_EQ(st.error_detail->rfind(*c.detail_prefix, 0), 0u)
          << c.name << ": " << *st.error_detail;
    } else {
      EXPECT_FALSE(st.error_detail.has_value()) << c.name;
    }
  }
}

TEST(DevicePollOnce, MissingSidecarIsListFailed) {
  test::TempDir empty;
  test::ScopedEnv res("QUILLMARK_RESOURCE_DIR", empty.path().string());
  DeviceManager mgr(std::make_shared<FakeApp>(), polling_options());
  const DeviceStatus st = mgr.poll_once();
  EXPECT_EQ(st.state, DeviceState::Disconnected);
  EXPECT_EQ(st.error_code, "ListFailed");
  EXPECT_EQ(st.error_detail, "sidecar binary not found at expected path");
}

std::vector<std::string> states_of(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("device-status"))
    out.push_back(e.payload["state"].get<std::string>());
  return out;
}

TEST(DevicePolling, EmitsDeviceStatusOnlyOnChange) {
  SidecarStandin s(phones({}));
  auto app = std::make_shared<FakeApp>();
  DeviceManager mgr(app, polling_options());
  mgr.start_polling();
  ASSERT_TRUE(app->wait_for_count("device-status", 1));
  // Several further polls with nothing attached: no further event.
  const auto list_calls = [&] { return s.calls_of("list").size(); };
  const std::size_t before = list_calls();
  EXPECT_TRUE(test::eventually([&] { return list_calls() >= before + 3; }));
  EXPECT_EQ(states_of(*app), std::vector<std::string>{"disconnected"});
  EXPECT_TRUE(app->events_named("device-status")[0].payload["errorCode"].is_null());

  s.set_scenario(phones({device(kUdidA)}));
  ASSERT_TRUE(app->wait_for_count("device-status", 2));
  auto ev = app->events_named("device-status")[1].payload;
  EXPECT_EQ(ev["state"], "ready");
  EXPECT_EQ(ev["device"]["udid"], kUdidA);
  EXPECT_EQ(mgr.last_device()->udid, kUdidA);

  // Only the free space changes: no event, but the cached record follows.
  s.set_scenario(phones({device(kUdidA, R"(,"deviceFreeBytes":1000)")}));
  EXPECT_TRUE(test::eventually([&] { return mgr.last_device()->device_free_bytes == 1000u; }));
  EXPECT_EQ(app->events_named("device-status").size(), 2u);

  s.set_scenario(phones({device(kUdidA), device(kUdidB)}));
  ASSERT_TRUE(app->wait_for_count("device-status", 3));
  s.set_scenario(phones({}));
  ASSERT_TRUE(app->wait_for_count("device-status", 4));
  EXPECT_EQ(states_of(*app), (std::vector<std::string>{"disconnected", "ready", "multiple_devices",
                                                       "disconnected"}));

  // A second start re-emits the last status instead of starting another task.
  mgr.start_polling();
  ASSERT_TRUE(app->wait_for_count("device-status", 5));
  EXPECT_EQ(states_of(*app).back(), "disconnected");

  mgr.stop_polling();
  EXPECT_TRUE(mgr.wait_idle(test::kHangLimit));
  const std::size_t after_stop = list_calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(list_calls(), after_stop);
  EXPECT_TRUE(mgr.last_status().has_value());  // stopping keeps the last status
}

TEST(DevicePolling, OnlyErrorDetailChangesGiveNoEvent) {
  SidecarStandin s(
      phones({device(kUdidA)},
             R"(,"commands":{"info":{"fail":{"error":"DeviceLocked","detail":"one"}}})"));
  auto app = std::make_shared<FakeApp>();
  DeviceManager mgr(app, polling_options());
  mgr.start_polling();
  ASSERT_TRUE(app->wait_for_count("device-status", 1));
  s.set_scenario(
      phones({device(kUdidA)},
             R"(,"commands":{"info":{"fail":{"error":"DeviceLocked","detail":"two"}}})"));
  EXPECT_TRUE(test::eventually([&] { return mgr.last_status()->error_detail == "two"; }));
  EXPECT_EQ(app->events_named("device-status").size(), 1u);
  mgr.shutdown();
  EXPECT_TRUE(mgr.wait_idle(test::kHangLimit));
}

TEST(DevicePolling, StorageLoggedOnDetection) {
  SidecarStandin s(phones({device(kUdidA)}));
  logging::Capture cap;
  auto app = std::make_shared<FakeApp>();
  DeviceManager mgr(app, polling_options());
  test::TempDir root;
  mgr.set_backup_root_source([&]() -> Result<std::string> { return root.path().string(); });
  mgr.start_polling();
  ASSERT_TRUE(app->wait_for_count("device-status", 1));
  mgr.shutdown();
  ASSERT_TRUE(mgr.wait_idle(test::kHangLimit));
  auto phone = cap.find("iphone storage on detection");
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(phone[0], "device_total")), "120.0 GB");
  EXPECT_EQ(logging::value_text(*logging::field(phone[0], "device_free")), "30.0 GB");
  EXPECT_EQ(logging::value_text(*logging::field(phone[0], "device_used")), "90.0 GB");
  EXPECT_EQ(cap.find("host disk space on detection").size(), 1u);
}

TEST(DeviceStorageText, GigabyteFormatting) {
  EXPECT_EQ(gb_text(128849018880u), "120.0 GB");
  EXPECT_EQ(gb_text(std::nullopt), "unknown");
  EXPECT_EQ(gb_text(0u), "0.0 GB");
}

}  // namespace
}  // namespace qm::device
