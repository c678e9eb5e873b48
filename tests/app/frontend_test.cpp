#include "app/frontend.h"

#include <gtest/gtest.h>

#include "app/fake_app_handle.h"

namespace qm::app {
namespace {

using logging::Level;
using platform::Json;

TEST(FrontendLog, LevelMapping) {
  const std::pair<const char*, Level> cases[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"debug", Level::Debug},
      {"info", Level::Info},   {"WARN", Level::Info}, {"trace", Level::Info},
      {"Error", Level::Info},  {"", Level::Info},     {"warning", Level::Info},
      {"debug ", Level::Info},
  };
  for (auto [in, want] : cases) EXPECT_EQ(frontend_level(in), want) << "'" << in << "'";
}

TEST(FrontendLog, TargetMapping) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"frontend::auth", "frontend::auth"},
      {"frontend::sync", "frontend::sync"},
      {"frontend::ui", "frontend::ui"},
      {std::nullopt, "frontend"},
      {"frontend::device", "frontend"},
      {"frontend::backup", "frontend"},
      {"frontend::stats", "frontend"},
      {"frontend::analytics", "frontend"},
      {"Frontend::auth", "frontend"},
      {"frontend::auth ", "frontend"},
      {"lifecycle", "frontend"},
      {"panic", "frontend"},
      {"", "frontend"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(frontend_target(in), want) << in.value_or("(none)");
}

TEST(FrontendLog, MessageLosesLineBreaksOnly) {
  auto line = frontend_line("info", std::nullopt, "a\nb\r\nc\td\r", nullptr);
  EXPECT_EQ(line.message, "abc\td");
}

TEST(FrontendLog, FieldsUpToTheLimitAreKeptWholeBeyondItDropped) {
  // {"k":"xxx"} has 8 bytes around the value.
  auto fields_of = [](std::size_t total) { return Json{{"k", std::string(total - 8, 'x')}}; };
  const Json exact = fields_of(kFrontendFieldsLimit);
  ASSERT_EQ(platform::dump_json(exact).size(), kFrontendFieldsLimit);
  auto kept = frontend_line("info", std::nullopt, "m", &exact);
  EXPECT_EQ(kept.fields, platform::dump_json(exact));
  EXPECT_FALSE(kept.fields_truncated);

  const Json over = fields_of(kFrontendFieldsLimit + 1);
  auto dropped = frontend_line("info", std::nullopt, "m", &over);
  EXPECT_EQ(dropped.fields, "");
  EXPECT_TRUE(dropped.fields_truncated);

  auto none = frontend_line("info", std::nullopt, "m", nullptr);
  EXPECT_EQ(none.fields, "");
  EXPECT_FALSE(none.fields_truncated);

  const Json compact = Json{{"page", "sync"}, {"n", 3}, {"list", {1, 2}}};
  EXPECT_EQ(frontend_line("info", std::nullopt, "m", &compact).fields,
            R"({"page":"sync","n":3,"list":[1,2]})");
}

TEST(FrontendLog, EmitsOneEventOnTheMappedTargetAndLevel) {
  logging::Capture cap;
  const Json fields = Json{{"component", "Login"}};
  log_from_frontend("warn", std::string("frontend::device"), "line\none", &fields);
  auto recs = cap.find("lineone");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "frontend");
  EXPECT_EQ(recs[0].level, Level::Warn);
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[0].name, "fields");
  EXPECT_EQ(logging::value_text(recs[0].fields[0].value), R"({"component":"Login"})");
  EXPECT_EQ(recs[0].fields[1].name, "fields_truncated");
  EXPECT_EQ(logging::value_text(recs[0].fields[1].value), "false");
}

TEST(ExternalUrl, AllowlistIsExactAndCaseSensitive) {
  const std::pair<const char*, bool> cases[] = {
      {"https://harborvale.example/help", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:support@harborvale.example", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", true},
      {"ms-windows-store://pdp/?productid=9NP83LWLPZ9K", true},
      {"HTTPS://harborvale.example/", false},
      {"Mailto:someone@example.test", false},
      {"ftp://files.example.test/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://harborvale.example/", false},
      {"https:/one-slash", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) {
    test::FakeAppHandle app;
    logging::Capture cap;
    Result<void> r = open_external_url(app, url);
    EXPECT_EQ(r.has_value(), allowed) << url;
    if (allowed) {
      EXPECT_EQ(app.opened(), std::vector<std::string>{url});
      EXPECT_EQ(cap.find("open_external_url: spawned xdg-open(1) on Linux").size(), 1u) << url;
    } else {
      EXPECT_TRUE(app.opened().empty()) << url;
      EXPECT_EQ(r.error().kind(), error::Kind::Other);
      EXPECT_STREQ(r.error().code(), "other.unspecified");
      EXPECT_EQ(r.error().message(),
                std::string("URL scheme not allowed for open_external_url: ") + url);
      auto warned = cap.find("open_external_url: rejected non-allowlisted scheme");
      ASSERT_EQ(warned.size(), 1u) << url;
      EXPECT_EQ(warned[0].target, "external_url");
    }
  }
}

TEST(ExternalUrl, OpenerFailureIsAnIoError) {
  test::FakeAppHandle app;
  app.open_url_failure = "No such file or directory";
  Result<void> r = open_external_url(app, "https://harborvale.example/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_STREQ(r.error().code(), "io.unspecified");
  EXPECT_EQ(r.error().message(), "open_external_url spawn xdg-open: No such file or directory");
}

}  // namespace
}  // namespace qm::app
