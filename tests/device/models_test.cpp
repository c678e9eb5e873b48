#include "device/models.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::device {
namespace {

using platform::parse_json_strict;

Json parse(const std::string& text) {
  auto j = parse_json_strict(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

constexpr const char* kMinimalInfo =
    R"({"udid":"abc","name":"Phone","ios":"17.4","productType":"iPhone14,2","willEncrypt":false,"paired":true})";

TEST(DeviceRecordJson, MinimalRecordReadsAndWritesEveryKeyWithNulls) {
  auto r = DeviceRecord::from_json(parse(kMinimalInfo));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->build_version || r->serial_number || r->device_free_bytes ||
               r->device_total_bytes || r->device_restore_available_bytes);
  EXPECT_EQ(
      platform::dump_json(r->to_json()),
      R"({"udid":"abc","name":"Phone","ios":"17.4","productType":"iPhone14,2","buildVersion":null,)"
      R"("serialNumber":null,"willEncrypt":false,"paired":true,"deviceFreeBytes":null,)"
      R"("deviceTotalBytes":null,"deviceRestoreAvailableBytes":null})");
}

TEST(DeviceRecordJson, StrictReadingTable) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    const char* message_part;  // part of the error message, when rejected
  };
  const std::string base =
      R"("udid":"abc","name":"P","ios":"17","productType":"x","willEncrypt":true)";
  const std::vector<Case> cases = {
      {"missing paired", "{" + base + "}", false, "paired"},
      {"paired not bool", "{" + base + R"(,"paired":"true"})", false, "paired"},
      {"free bytes fraction", "{" + base + R"(,"paired":true,"deviceFreeBytes":1.5})", false,
       "deviceFreeBytes"},
      {"free bytes exponent", "{" + base + R"(,"paired":true,"deviceFreeBytes":1.5e9})", false,
       "deviceFreeBytes"},
      {"free bytes negative", "{" + base + R"(,"paired":true,"deviceFreeBytes":-1})", false,
       "deviceFreeBytes"},
      {"free bytes string", "{" + base + R"(,"paired":true,"deviceFreeBytes":"5"})", false,
       "deviceFreeBytes"},
      {"u64 max accepted",
       "{" + base + R"(,"paired":true,"deviceTotalBytes":18446744073709551615})", true, ""},
      {"extra keys ignored", "{" + base + R"(,"paired":true,"ok":true,"color":"red"})", true, ""},
      {"optional null", "{" + base + R"(,"paired":true,"serialNumber":null})", true, ""},
      {"not an object", R"(["abc"])", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DeviceRecord::from_json(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r.has_value()) {
      EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
          << c.name << ": " << r.error().message;
    }
  }
}

TEST(DeviceRecordJson, DuplicateKeyRejectedByTheReader) {
  const std::string dup =
      R"({"udid":"a","udid":"b","name":"P","ios":"17","productType":"x","willEncrypt":true,"paired":true})";
  EXPECT_FALSE(parse_json_strict(dup).has_value());
}

TEST(SidecarAnswers, ListPairValidateCheckEnv) {
  auto list = ListResult::from_json(parse(R"({"ok":true,"udids":["a","b"]})"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->udids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ListResult::from_json(parse(R"({"udids":["a",3]})")).has_value());
  EXPECT_FALSE(ListResult::from_json(parse(R"({"ok":true})")).has_value());

  EXPECT_FALSE(PairResult::from_json(parse(R"({"paired":1})")).has_value());
  auto vp = ValidatePairResult::from_json(parse(R"({"valid":false})"));
  ASSERT_TRUE(vp.has_value());
  EXPECT_EQ(platform::dump_json(vp->to_json()), R"({"valid":false,"reason":null})");

  auto env = CheckEnvResult::from_json(parse(
      R"({"platform":"linux","appleDriverInstalled":true,"usbmuxdReachable":false,"sidecarVersion":"1","pymobiledevice3Version":"2","ok":true})"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(
      platform::dump_json(env->to_json()),
      R"({"platform":"linux","appleDriverInstalled":true,"usbmuxdReachable":false,"sidecarVersion":"1","pymobiledevice3Version":"2"})");
  EXPECT_FALSE(CheckEnvResult::from_json(parse(R"({"platform":"linux"})")).has_value());
}

TEST(BackupEventJson, VariantsAndRejections) {
  struct Case {
    const char* json;
    bool ok;
    BackupEvent::Kind kind;
  };
  const std::vector<Case> cases = {
      {R"({"event":"started","udid":"u","mode":"incremental"})", true, BackupEvent::Kind::Started},
      {R"({"event":"started","udid":"u","mode":"Full"})", false, {}},
      {R"({"event":"started","mode":"full"})", false, {}},
      {R"({"event":"progress","percent":100})", true, BackupEvent::Kind::Progress},
      {R"({"event":"progress","percent":255})", true, BackupEvent::Kind::Progress},
      {R"({"event":"progress","percent":256})", false, {}},
      {R"({"event":"progress","percent":42.5})", false, {}},
      {R"({"event":"progress","percent":-1})", false, {}},
      {R"({"event":"complete","backupPath":"/b/u","durationSec":12})", true,
       BackupEvent::Kind::Complete},
      {R"({"event":"complete","backupPath":"/b/u"})", false, {}},
      {R"({"event":"cancelled","extra":1})", true, BackupEvent::Kind::Cancelled},
      {R"({"event":"paused"})", false, {}},
      {R"({"percent":5})", false, {}},
  };
  for (const auto& c : cases) {
    auto e = BackupEvent::from_json(parse(c.json));
    EXPECT_EQ(e.has_value(), c.ok) << c.json;
    if (c.ok && e) {
      EXPECT_EQ(e->kind, c.kind) << c.json;
    }
  }
  auto started = BackupEvent::from_json(parse(R"({"event":"started","udid":"u1","mode":"full"})"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->diagnostic(), R"(Started { udid: "u1", mode: Full })");
}

TEST(BackupEventPayloads, KeysInOrderWithNulls) {
  EXPECT_EQ(
      platform::dump_json(
          BackupProgressEvent{BackupPhase::InProgress, 37, BackupMode::Incremental}.to_json()),
      R"({"phase":"in_progress","percent":37,"mode":"incremental"})");
  EXPECT_EQ(
      platform::dump_json(BackupProgressEvent{BackupPhase::Starting, 0, std::nullopt}.to_json()),
      R"({"phase":"starting","percent":0,"mode":null})");
  EXPECT_EQ(platform::dump_json(BackupReconnectingEvent{2, 3, "LockdowndConnectFailed"}.to_json()),
            R"({"attempt":2,"maxAttempts":3,"errorCode":"LockdowndConnectFailed"})");
  EXPECT_EQ(platform::dump_json(BackupCompleteEvent{"/b/u", std::nan(""), "u"}.to_json()),
            R"({"backupPath":"/b/u","durationSec":null,"udid":"u"})");
  EXPECT_EQ(platform::dump_json(BackupErrorEvent{"DiskFull", "full", true}.to_json()),
            R"({"errorCode":"DiskFull","detail":"full","isRetryable":true})");
  DeviceStatus st;
  EXPECT_EQ(platform::dump_json(st.to_json()),
            R"({"state":"disconnected","device":null,"errorCode":null,"errorDetail":null})");
}

TEST(DeviceErrorText, DisplayTextsAndConversion) {
  EXPECT_EQ(DeviceError::reported("Unknown", "").fmt(), "sidecar reported error [Unknown]: ");
  EXPECT_EQ(DeviceError::exited(2, "boom\n").fmt(), "sidecar exited with status 2: boom\n");
  EXPECT_EQ(DeviceError::exited(-1, "no started event").fmt(),
            "sidecar exited with status -1: no started event");
  EXPECT_EQ(DeviceError::not_found().fmt(), "sidecar binary not found at expected path");
  EXPECT_EQ(DeviceError::backup_in_progress().fmt(), "backup already in progress");
  EXPECT_EQ(DeviceError::no_backup_in_progress().fmt(), "no backup in progress");
  EXPECT_EQ(DeviceError::cancelled().fmt(), "operation cancelled");
  EXPECT_EQ(DeviceError::json_parse("missing field `paired`").fmt(),
            "sidecar JSON parse failed: missing field `paired`");
  EXPECT_EQ(DeviceError::spawn_failed(std::make_error_code(std::errc::permission_denied)).fmt(),
            "sidecar process spawn failed: Permission denied");
  const AppError e = DeviceError::reported("DeviceLocked", "unlock it").to_app_error();
  EXPECT_EQ(e.kind(), error::Kind::Device);
  EXPECT_STREQ(e.code(), "device.sidecar");
  EXPECT_EQ(e.message(), "sidecar reported error [DeviceLocked]: unlock it");
}

TEST(DeviceIsRetryable, ExactlyTheNineCodes) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"DiskFull", true},
      {"DeviceLocked", true},
      {"BackupFailed", true},
      {"DeviceStorageFull", true},
      {"TrustRequiredOrDenied", true},
      {"LockdowndConnectFailed", true},
      {"PairingInvalidOrMissing", true},
      {"DeviceDisconnectedOrTimeout", true},
      {"BackupProtocolExchangeFailed", true},
      {"devicelocked", false},
      {"DeviceLocked ", false},
      {"UsbMuxdUnavailable", false},
      {"Unknown", false},
      {"ListFailed", false},
      {"InfoFailed", false},
      {"Cancelled", false},
      {"InternalError", false},
      {"EncryptedBackupPasswordRequired", false},
      {"", false},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(is_retryable(code), want) << code;
}

}  // namespace
}  // namespace qm::device
