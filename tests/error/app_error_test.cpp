#include "error/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <system_error>

#include "error/network.h"
#include "logging/log.h"

namespace qm::error {
namespace {

std::error_code sys(int e) {
  return {e, std::system_category()};
}

TEST(AppErrorJson, KeysInOrderAndOnlyWherePresent) {
  struct Case {
    AppError err;
    const char* json;
  };
  const Case cases[] = {
      {AppError::network(code::kNetHttp404, "gone", 404),
       R"({"kind":"Network","code":"net.http_404","status":404,"message":"gone"})"},
      {AppError::network(code::kNetTimeout, "slow"),
       R"({"kind":"Network","code":"net.timeout","message":"slow"})"},
      {AppError::network(code::kNetHttp5xx, "boom", 503, "imessages/store"),
       R"({"kind":"Network","code":"net.http_5xx","status":503,"endpoint":"imessages/store","message":"boom"})"},
      {AppError::database("insert", "locked"),
       R"({"kind":"Database","code":"db.unspecified","operation":"insert","message":"locked"})"},
      {AppError::cancelled("user stopped"), R"({"kind":"Cancelled","message":"user stopped"})"},
      {AppError::auth(code::kAuthNoSession, "No active session"),
       R"({"kind":"Auth","code":"auth.no_session","message":"No active session"})"},
      {AppError::device(code::kDeviceSidecar, "x"),
       R"({"kind":"Device","code":"device.sidecar","message":"x"})"},
      {AppError::parse("bad"), R"({"kind":"Parse","code":"parse.unspecified","message":"bad"})"},
      {AppError::io(code::kIoUnspecified, "e"),
       R"({"kind":"Io","code":"io.unspecified","message":"e"})"},
      {AppError::internal("i"),
       R"({"kind":"Internal","code":"internal.unspecified","message":"i"})"},
      {AppError::other("o"), R"({"kind":"Other","code":"other.unspecified","message":"o"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_json().dump(), c.json);
  }
}

TEST(AppErrorDisplay, CancelledIsPrefixedOthersAreMessageAlone) {
  EXPECT_EQ(AppError::cancelled("stop").fmt(), "cancelled: stop");
  EXPECT_EQ(AppError::network(code::kNetHttp401, "nope", 401).fmt(), "nope");
  AppError a = AppError::database("open", "m");
  EXPECT_EQ(a.clone(), a);
}

TEST(AppErrorIo, DiskFullRuleAndContexts) {
  const std::string full_staging =
      "This computer ran out of free disk space (staging WhatsApp media).                      "
      "Free up space, then sync again \u2014 nothing was lost.";
  AppError straight = AppError::from_io(sys(ENOSPC));
  EXPECT_EQ(straight.kind(), Kind::Io);
  EXPECT_STREQ(straight.code(), "io.disk_full");
  EXPECT_NE(straight.message().find("(writing a file)."), std::string::npos);

  AppError ctx = AppError::io_ctx("staging WhatsApp media", sys(ENOSPC));
  EXPECT_STREQ(ctx.code(), "io.disk_full");
  EXPECT_EQ(ctx.message(), full_staging);

  AppError denied = AppError::io_ctx("Copy ChatStorage.sqlite", sys(EACCES));
  EXPECT_STREQ(denied.code(), "io.unspecified");
  EXPECT_EQ(denied.message(), "Copy ChatStorage.sqlite: " + sys(EACCES).message());
  EXPECT_EQ(AppError::from_io(sys(EACCES)).message(), sys(EACCES).message());

  // 39 and 112 are Windows disk-full codes; on Linux they mean other things.
  for (int raw : {39, 112}) {
    EXPECT_STREQ(AppError::from_io(sys(raw)).code(), "io.unspecified") << raw;
  }
}

TEST(AppErrorIo, DiskFullInEitherCategory) {
  struct Case {
    const char* what;
    std::error_code ec;
    bool full;
  };
  const Case cases[] = {
      {"system ENOSPC", sys(ENOSPC), true},
      {"std::errc::no_space_on_device", std::make_error_code(std::errc::no_space_on_device), true},
      {"generic ENOSPC", std::error_code(ENOSPC, std::generic_category()), true},
      {"generic EACCES", std::make_error_code(std::errc::permission_denied), false},
      {"ENOSPC's number in another category", std::error_code(ENOSPC, std::iostream_category()),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_disk_full(c.ec), c.full) << c.what;
    EXPECT_STREQ(AppError::io_ctx("cache database path", c.ec).code(),
                 c.full ? "io.disk_full" : "io.unspecified")
        << c.what;
    EXPECT_STREQ(AppError::from_io(c.ec).code(), c.full ? "io.disk_full" : "io.unspecified")
        << c.what;
  }
}

TEST(AppErrorTransport, OnlyStatuslessConnectivityCodes) {
  struct Case {
    AppError err;
    bool transport;
  };
  const Case cases[] = {
      {AppError::network(code::kNetTimeout, "t"), true},
      {AppError::network(code::kNetConnect, "t"), true},
      {AppError::network(code::kNetDns, "t"), true},
      {AppError::network(code::kNetConnectionDropped, "t"), true},
      {AppError::network(code::kNetTimeout, "t", 504), false},
      {AppError::network(code::kNetLost, "t"), false},
      {AppError::network(code::kNetUnspecified, "t"), false},
      {AppError::io(code::kIoUnspecified, "t"), false},
      {AppError::cancelled("t"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.is_transport_error(), c.transport) << c.err.code();
}

using platform::FailureCause;
using platform::HttpFailure;
using platform::IoKind;

TEST(NetworkClassification, StatusToCode) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {401, "net.http_401"}, {403, "net.http_403"},    {404, "net.http_404"},
      {400, "net.http_4xx"}, {409, "net.http_4xx"},    {422, "net.http_4xx"},
      {499, "net.http_4xx"}, {500, "net.http_5xx"},    {503, "net.http_5xx"},
      {599, "net.http_5xx"}, {302, "net.unspecified"}, {0, "net.unspecified"},
  };
  for (auto [s, code] : cases) EXPECT_EQ(code_for_status(s), code) << s;
}

TEST(NetworkClassification, CodesAndTexts) {
  struct Case {
    const char* name;
    HttpFailure f;
    const char* code;
    std::string text;
  };
  const Case cases[] = {
      {"timeout wins over connect",
       {.is_timeout = true, .is_connect = true, .description = "x"},
       "net.timeout",
       kTimeoutText},
      {"connect", {.is_connect = true, .description = "refused"}, "net.connect", kUnreachableText},
      {"429", {.status = 429, .description = "HTTP 429"}, "net.http_4xx", "ctx: HTTP 429"},
      {"401", {.status = 401, .description = "HTTP 401"}, "net.http_401", "ctx: HTTP 401"},
      {"403", {.status = 403, .description = "d"}, "net.http_403", "ctx: d"},
      {"404", {.status = 404, .description = "d"}, "net.http_404", "ctx: d"},
      {"503", {.status = 503, .description = "d"}, "net.http_5xx", "ctx: d"},
      {"302", {.status = 302, .description = "d"}, "net.unspecified", "ctx: d"},
      {"600", {.status = 600, .description = "d"}, "net.http_5xx", "ctx: d"},
      {"dns in description",
       {.description = "dns error: failed to lookup address information"},
       "net.dns",
       kUnreachableText},
      {"dns only in a cause is not dns",
       {.description = "error sending request", .causes = {{"getaddrinfo failed", std::nullopt}}},
       "net.unspecified",
       "ctx: error sending request"},
      {"reset kind",
       {.description = "e", .causes = {{"io", IoKind::ConnectionReset}}},
       "net.connection_dropped",
       kDroppedText},
      {"marker in second cause",
       {.description = "e",
        .causes = {{"hyper error", std::nullopt}, {"Broken pipe (os error 32)", std::nullopt}}},
       "net.connection_dropped",
       kDroppedText},
      {"capitals are found",
       {.description = "e", .causes = {{"Connection Reset by peer", std::nullopt}}},
       "net.connection_dropped",
       kDroppedText},
      {"address in use is not dropped",
       {.description = "e", .causes = {{"in use", IoKind::AddrInUse}}},
       "net.unspecified",
       "ctx: e"},
      {"nothing at all", {.description = "weird"}, "net.unspecified", "ctx: weird"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(http_code_for(c.f), c.code) << c.name;
    EXPECT_EQ(friendly_network_error("ctx", c.f), c.text) << c.name;
  }
}

TEST(NetworkClassification, LogsOneWarningWithFieldsInOrder) {
  logging::Capture cap;
  HttpFailure f{.is_request = true,
                .status = 500,
                .description = "HTTP 500",
                .causes = {{"a", std::nullopt}, {"b", std::nullopt}}};
  AppError e = AppError::from_http_error("auth", f);
  EXPECT_EQ(e.message(), "auth: HTTP 500");
  EXPECT_STREQ(e.code(), "net.http_5xx");
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.endpoint(), nullptr);
  auto lines = cap.find("network error");
  ASSERT_EQ(lines.size(), 1u);
  const auto& r = lines[0];
  EXPECT_EQ(r.level, logging::Level::Warn);
  EXPECT_EQ(r.target, "net");
  std::vector<std::string> names;
  for (auto& fl : r.fields) names.push_back(fl.name);
  EXPECT_EQ(names, (std::vector<std::string>{"context", "error", "is_connect", "is_timeout",
                                             "is_request", "code", "source_chain"}));
  EXPECT_EQ(logging::value_text(*logging::field(r, "source_chain")), "a: b");
  EXPECT_EQ(logging::value_text(*logging::field(r, "is_request")), "true");
}

}  // namespace
}  // namespace qm::error
