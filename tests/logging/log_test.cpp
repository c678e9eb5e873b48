#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "auth/user_context.h"
#include "support/test_env.h"

namespace qm::logging {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-03-04T12:05:09.123Z
const system_clock::time_point kWhen = system_clock::time_point{} + 1741089909123ms;

TEST(LogLine, FixedClockSignedOut) {
  test::ScopedTz tz("Europe/Paris");
  auth::user_context::clear_session();
  Record r{Level::Info,
           "lifecycle",
           "start",
           {{"version", display("1.2.3")},
            {"count", 3},
            {"ok", true},
            {"ratio", 0.5},
            {"name", std::string("a\"b\nc")},
            {"log.target", "hidden"},
            {"r#type", "t"},
            {"path", display("/tmp/x\ny")}}};
  EXPECT_EQ(format_line(r, kWhen),
            "2025-03-04 13:05:09.123 +01:00 [INF] [(not logged in)] [none] start version=1.2.3 "
            "count=3 ok=true ratio=0.5 name=\"a\\\"b\\nc\" type=\"t\" path=/tmp/x\\ny");
}

TEST(LogLine, LevelsUserColumnsAndOffsets) {
  struct Case {
    const char* tz;
    Level level;
    const char* prefix;
  };
  const Case cases[] = {
      {"UTC", Level::Trace, "2025-03-04 12:05:09.123 +00:00 [TRC]"},
      {"America/New_York", Level::Debug, "2025-03-04 07:05:09.123 -05:00 [DBG]"},
      {"Asia/Kolkata", Level::Warn, "2025-03-04 17:35:09.123 +05:30 [WRN]"},
      {"UTC", Level::Error, "2025-03-04 12:05:09.123 +00:00 [ERR]"},
  };
  auth::user_context::set_user_id("u-42");
  auth::user_context::set_user_name("Ada");
  for (const auto& c : cases) {
    test::ScopedTz tz(c.tz);
    Record r{c.level, "x", "", {{"a", 1}}};
    // With an empty message the first field carries no leading blank.
    EXPECT_EQ(format_line(r, kWhen), std::string(c.prefix) + " [Ada] [u-42] a=1");
  }
  auth::user_context::clear_session();
}

TEST(LogLine, StorageUrlsAreMaskedInTheLine) {
  test::ScopedTz tz("UTC");
  Record r{Level::Info,
           "x",
           "upload",
           {{"url", "https://bucket.s3.amazonaws.com/k?X-Amz-Signature=abc"}}};
  EXPECT_EQ(format_line(r, kWhen),
            "2025-03-04 12:05:09.123 +00:00 [INF] [(not logged in)] [none] upload "
            "url=\"[REDACTED_S3_URL]\"");
  // A service answer quoted in a field: its escaped link is escaped once more in the line.
  Record quoted{
      Level::Warn,
      "x",
      "batch failed",
      {{"error", R"(HTTP 500: {"url":"https:\/\/b.s3.amazonaws.com\/k?X-Amz-Signature=abc"})"}}};
  const std::string line = format_line(quoted, kWhen);
  EXPECT_EQ(line.find("X-Amz-Signature"), std::string::npos) << line;
  EXPECT_EQ(line.find("amazonaws"), std::string::npos) << line;
  EXPECT_NE(line.find("[REDACTED_S3_URL]"), std::string::npos) << line;
}

TEST(Redaction, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"see (s3://bucket/key.jpg) now", "see ([REDACTED_S3_URL]) now"},
      {"get https://example.org/a?X-Amz-Signature=ff&b=1 done", "get [REDACTED_S3_URL] done"},
      {"HTTPS://CDN.EXAMPLE.ORG/x?X-AMZ-CREDENTIAL=1", "[REDACTED_S3_URL]"},
      {"S3://B/K", "[REDACTED_S3_URL]"},
      {"https://d111.cloudfront.net/p.jpg,next", "[REDACTED_S3_URL],next"},
      {"https://my.bucket.s3.eu-west-1.amazonaws.com/a/b c", "[REDACTED_S3_URL] c"},
      {"two s3://a s3://b", "two [REDACTED_S3_URL] [REDACTED_S3_URL]"},
      {"https://example.org/path?q=1", "https://example.org/path?q=1"},
      {"plain text", "plain text"},
      {"s3://", "s3://"},
      // A quoted service answer writes its links JSON-escaped.
      {R"({"url":"https:\/\/b.s3.amazonaws.com\/k.jpg?X-Amz-Signature=ab12"})",
       R"({"url":"[REDACTED_S3_URL]"})"},
      {R"(["https:\/\/cdn.example.org\/k?a=1\u0026X-Amz-Credential=AKIA\u0026X-Amz-Signature=ff", 2])",
       R"(["[REDACTED_S3_URL]", 2])"},
      {R"(s3:\/\/bucket\/key)", "[REDACTED_S3_URL]"},
      // A signature with no link in front of it.
      {"sig X-Amz-Signature=0a1b2c&next=1 end", "sig [REDACTED_S3_URL] end"},
      {R"(q="?X-Amz-Signature=deadbeef")", R"(q="?[REDACTED_S3_URL]")"},
      {R"(https:\/\/example.org\/path)", R"(https:\/\/example.org\/path)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_s3_urls(c.in), c.out) << c.in;
}

TEST(HostId, KnownValues) {
  EXPECT_EQ(host_id_for("abc"), "h_ef09e0f4895a251d");
  EXPECT_EQ(host_id_for("unknown"), "h_989c0a2eb6cf1d7e");
  EXPECT_TRUE(hashed_hostname().starts_with("h_"));
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "lifecycle", true},
      {"info", Level::Debug, "lifecycle", false},
      {"warn", Level::Info, "lifecycle", false},
      {"warn", Level::Error, "panic", true},
      {"info,net=debug", Level::Debug, "net", true},
      {"info,net=debug", Level::Debug, "net::tls", true},
      {"info,net=debug", Level::Debug, "network", false},
      {"net=off,info", Level::Error, "net", false},
      {"debug,row_drop=warn", Level::Debug, "row_drop", false},
      {"trace", Level::Trace, "anything", true},
      {"a=warn,a::b=trace", Level::Trace, "a::b::c", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  for (const char* bad : {"", "net=loud", "=info", " , "}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

void touch(const fs::path& p, long seconds, long nanos = 0) {
  test::write_file(p, "x");
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LogRetention, KeepsSevenNewestAndIgnoresOtherNames) {
  test::TempDir dir;
  for (int i = 0; i < 10; ++i) touch(dir / ("quillmark.2025-01-0" + std::to_string(i)), 1000 + i);
  touch(dir / "quillmark", 1);
  touch(dir / "other.log", 1);
  EXPECT_EQ(retention_sweep(dir.path()), 3u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fs::exists(dir / ("quillmark.2025-01-0" + std::to_string(i))), i >= 3) << i;
  }
  EXPECT_TRUE(fs::exists(dir / "quillmark"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  // "quillmark." alone is ten characters long, so it is a candidate like the rest.
  touch(dir / "quillmark.", 1);
  EXPECT_EQ(retention_sweep(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / "quillmark."));
}

TEST(LogRetention, SevenCandidatesAndNanosecondOrder) {
  test::TempDir dir;
  for (int i = 0; i < 7; ++i) touch(dir / ("quillmark.d" + std::to_string(i)), 5000);
  EXPECT_EQ(retention_sweep(dir.path()), 0u);
  // An eighth file older only by nanoseconds is the one that goes.
  touch(dir / "quillmark.old", 4999, 999999999);
  for (int i = 0; i < 7; ++i) touch(dir / ("quillmark.d" + std::to_string(i)), 5000, 1);
  EXPECT_EQ(retention_sweep(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / "quillmark.old"));
  EXPECT_EQ(retention_sweep(dir / "missing"), 0u);
}

TEST(LogFiles, DailyNameIsUtcDate) {
  // 23:30 on the 4th in UTC is already the 5th in Tokyo; the file follows UTC.
  test::ScopedTz tz("Asia/Tokyo");
  EXPECT_EQ(daily_file_name(system_clock::time_point{} + 1741131000s), "quillmark.2025-03-04");
}

TEST(UserContext, FallbacksAndWriters) {
  namespace uc = auth::user_context;
  uc::clear_session();
  EXPECT_EQ(uc::user_id_str(), "none");
  EXPECT_EQ(uc::user_name_str(), "(not logged in)");
  uc::set_user_name("Ada");
  EXPECT_EQ(uc::user_name_str(), "(not logged in)");
  uc::set_user_id("7");
  EXPECT_EQ(uc::user_name_str(), "Ada");
  uc::clear_session();
  uc::set_user_id("7");
  EXPECT_EQ(uc::user_name_str(), "unknown");
  EXPECT_EQ(uc::user_id_str(), "7");
  uc::clear_session();
  EXPECT_EQ(uc::user_name_str(), "(not logged in)");
}

// Runs once per process: installs the real writer with the filter "warn" and a folder
// holding ten old files.
TEST(LogInit, WritesThroughTheQueueWithTheEnvironmentFilter) {
  test::TempDir dir;
  for (int i = 0; i < 10; ++i) touch(dir / ("quillmark.1999-01-0" + std::to_string(i)), 100 + i);
  test::ScopedEnv env("QUILLMARK_LOG", "warn");
  InitResult res;
  auto err = init(dir.path(), &res);
  if (err && *err == "logging is already installed")
    GTEST_SKIP() << "logging installed by an earlier test";
  ASSERT_FALSE(err) << *err;
  // The day's new file counts among the kept ones only if it existed before the sweep.
  EXPECT_EQ(res.pruned, 3u);
  info("lifecycle", "app start", {{"version", display("1.0")}});
  error("panic", "panic caught", {{"payload", "boom"}});
  flush();
  std::string content = test::read_file(dir / daily_file_name(system_clock::now()));
  EXPECT_EQ(content.find("app start"), std::string::npos);
  EXPECT_NE(content.find("[ERR] [(not logged in)] [none] panic caught payload=\"boom\"\n"),
            std::string::npos);
  EXPECT_TRUE(init(dir.path(), nullptr).has_value());
}

}  // namespace
}  // namespace qm::logging
