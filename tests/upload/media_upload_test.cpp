#include "upload/media_upload.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>

#include "logging/log.h"
#include "support/test_env.h"
#include "upload/fake_tokens.h"
#include "upload/standin.h"
#include "upload/upload_service.h"

namespace qm::upload {
namespace {

using platform::Json;
namespace fs = std::filesystem;

AttachmentUploadItem item(std::int64_t id, const fs::path& p, std::string name = "") {
  AttachmentUploadItem i;
  i.attachment_id = id;
  i.message_id = 1000 + id;
  i.chat_id = "chat";
  i.file_path = p.string();
  i.filename = name.empty() ? "IMG_" + std::to_string(id) + ".JPG" : name;
  i.mime_type = "image/jpeg";
  return i;
}

// Sparse files of a given size (no data written).
fs::path sparse(const test::TempDir& d, const std::string& name, std::uint64_t size) {
  const auto p = d / name;
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);
  return p;
}

std::vector<std::size_t> batch_sizes(const std::vector<AttachmentUploadItem>& items) {
  std::vector<const AttachmentUploadItem*> refs;
  for (const auto& i : items) refs.push_back(&i);
  std::vector<std::size_t> out;
  for (const auto& b : build_batches(refs, kBatchByteLimit, kBatchFileLimit))
    out.push_back(b.size());
  return out;
}

TEST(UploadBatches, BatchBuildingTable) {
  test::TempDir d;
  auto small = sparse(d, "small", 10);
  auto half = sparse(d, "half", kBatchByteLimit / 2);
  auto big = sparse(d, "big", 100ull << 20);
  auto exact_a = sparse(d, "ea", kBatchByteLimit - 1000);
  auto exact_b = sparse(d, "eb", 1000);
  auto one = sparse(d, "one", 1);
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::vector<std::size_t> expected;
  };
  std::vector<fs::path> n180(180, small), n181(181, small), n400(400, small);
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"180 small: one batch", n180, {180}},
      {"181 small: two", n181, {180, 1}},
      {"400 small", n400, {180, 180, 40}},
      {"exactly 70 MiB stays together", {exact_a, exact_b}, {2}},
      {"one byte more opens a batch", {exact_a, exact_b, one}, {2, 1}},
      {"large file between small ones", {small, big, small}, {1, 1, 1}},
      {"halves", {half, half, half}, {2, 1}},
      {"unreadable size counts as 0", {d / "missing", small}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<AttachmentUploadItem> items;
    for (std::size_t i = 0; i < c.files.size(); ++i)
      items.push_back(item(static_cast<std::int64_t>(i), c.files[i]));
    EXPECT_EQ(batch_sizes(items), c.expected) << c.name;
  }
}

TEST(UploadBatches, CoordinateTextAndMimeCheck) {
  const std::vector<std::pair<std::optional<double>, std::string>> coords = {
      {2.0, "2"},           {52.5, "52.5"},     {-13.41, "-13.41"},
      {0.00001, "0.00001"}, {std::nullopt, ""}, {1e21, "1000000000000000000000"}};
  for (const auto& [v, text] : coords) EXPECT_EQ(coordinate_text(v), text);
  EXPECT_FALSE(mime_type_error("image/jpeg").has_value());
  EXPECT_FALSE(mime_type_error("text/plain; charset=utf-8").has_value());
  EXPECT_TRUE(mime_type_error("jpeg").has_value());
  EXPECT_TRUE(mime_type_error("image/").has_value());
  EXPECT_TRUE(mime_type_error("im age/jpeg").has_value());
}

TEST(UploadBatches, AnswerDecoding) {
  auto empty = decode_media_upload_response("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->success);
  EXPECT_TRUE(empty->results.empty());
  auto full = decode_media_upload_response(
      R"({"success":true,"message":null,"results":[{"success":true,"attachment_id":5,"s3_url":"https://x/y","error":null,"k":1}],"errors":[{"attachment_id":6}],"z":2})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->results[0].s3_url, "https://x/y");
  EXPECT_EQ(full->results[0].extra.dump(), R"({"k":1})");
  EXPECT_FALSE(full->errors[0].error.has_value());
  EXPECT_EQ(full->extra.dump(), R"({"z":2})");
  EXPECT_FALSE(decode_media_upload_response(R"({"results":[{"success":true}]})").has_value());
  EXPECT_FALSE(decode_media_upload_response(R"({"success":true,"success":false})").has_value());
  EXPECT_FALSE(decode_media_upload_response(R"({"errors":[{"attachment_id":"6"}]})").has_value());
}

struct BatchEnv {
  test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(s);
  std::shared_ptr<UploadMeter> meter = std::make_shared<UploadMeter>();
  test::TempDir dir;
  std::string url = s.base() + "imessages/media_upload";
  fs::path file(const std::string& name, const std::string& content) {
    test::write_file(dir / name, content);
    return dir / name;
  }
  Json media() { return s.admin("GET", "__admin/state")["users"][uid]["media"]; }
};

TEST(UploadBatches, SendsPartsAndAppendsMissingFiles) {
  BatchEnv e;
  auto a = item(11, e.file("a.jpg", "AAAA"));
  a.latitude = 52.5;
  a.longitude = 2.0;
  auto b = item(12, e.dir / "gone.jpg");
  auto c = item(13, e.file("c.bin", "CC"), "notes");
  c.mime_type.reset();
  logging::Capture cap;
  auto r = upload_batch(e.url, e.tokens->current_token().value(), {a, b, c}, *e.s.http(), e.meter);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_TRUE(r->results[0].s3_url.has_value());
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].attachment_id, 12);
  EXPECT_EQ(r->errors[0].error, kFileMissingText);
  auto reqs = e.s.requests("imessages/media_upload");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_EQ(parts[0]["name"], "files");
  EXPECT_EQ(parts[0]["filename"], "IMG_11.jpg");
  EXPECT_EQ(parts[0]["content_type"], "image/jpeg");
  EXPECT_EQ(parts[1]["value"], "11");
  EXPECT_EQ(parts[2]["value"], "IMG_11.jpg");
  EXPECT_EQ(parts[3]["value"], "52.5");
  EXPECT_EQ(parts[4]["value"], "2");
  EXPECT_EQ(parts[5]["filename"], "notes.bin");
  EXPECT_EQ(parts[5]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[8]["value"], "");
  EXPECT_EQ(parts[9]["value"], "");
  EXPECT_EQ(cap.find("iMessage media_upload: file gone from disk — skipping; entry will be pruned "
                     "from failed_store")
                .size(),
            1u);
  auto queued = cap.find("iMessage media_upload: queued part");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(logging::value_text(*logging::field(queued[1], "mime")), "(unset)");
  // Only the file parts went through the meter; the guard is gone.
  EXPECT_EQ(e.meter->bytes_sent.load(), 6u);
  EXPECT_EQ(e.meter->in_flight_bytes.load(), 0u);
  EXPECT_EQ(e.meter->active_uploads.load(), 0u);
  EXPECT_EQ(e.media().size(), 2u);
}

TEST(UploadBatches, AllFilesMissingSendsNothing) {
  BatchEnv e;
  auto r =
      upload_batch(e.url, "t", {item(1, e.dir / "x"), item(2, e.dir / "y")}, *e.s.http(), e.meter);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->message, "All files in batch missing on disk");
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[1].attachment_id, 2);
  EXPECT_TRUE(e.s.requests("imessages/media_upload").empty());
}

TEST(UploadBatches, UnreadableFileStopsTheBatch) {
  BatchEnv e;
  fs::create_directories(e.dir / "adir");
  auto r = upload_batch(e.url, "t", {item(1, e.dir / "adir", "dir.jpg")}, *e.s.http(), e.meter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().message().rfind("Read attachment dir.jpg: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(e.s.requests("imessages/media_upload").empty());
}

// An item that cannot go into a request is refused alone, as that item's failure; the
// rest of its batch is sent. A name a part header cannot carry is sent with its control
// bytes made "_".
TEST(UploadBatches, BadItemsAreRefusedAloneAndTheRestIsSent) {
  BatchEnv e;
  auto good1 = item(1, e.file("a.jpg", "a"));
  auto bad_mime = item(2, e.file("b.jpg", "b"));
  bad_mime.mime_type = "not a type";
  auto line_break = item(3, e.file("c.jpg", "c"), "IMG\r\nX-Injected: 1.JPG");
  auto type_break = item(4, e.file("d.jpg", "d"));
  type_break.mime_type = "image/jpeg\r\nX-Injected: 1";
  auto good2 = item(5, e.file("e.jpg", "e"));
  logging::Capture cap;
  const std::string token = e.tokens->current_token().value();
  auto r = upload_batch(e.url, token, {good1, bad_mime, line_break, type_break, good2}, *e.s.http(),
                        e.meter);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::int64_t> confirmed;
  for (const auto& x : r->results) {
    if (x.success && x.s3_url) confirmed.push_back(x.attachment_id);
  }
  EXPECT_EQ(confirmed, (std::vector<std::int64_t>{1, 3, 5}));
  std::map<std::int64_t, std::string> refused;
  for (const auto& x : r->errors) refused[x.attachment_id] = x.error.value_or("");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[2].rfind("MIME `not a type`: ", 0), 0u) << refused[2];
  EXPECT_FALSE(refused[4].empty());
  auto reqs = e.s.requests("imessages/media_upload");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 15u);  // three items of five parts
  EXPECT_EQ(parts[5]["filename"], "IMG__X-Injected: 1.jpg");
  EXPECT_EQ(parts[7]["value"], "IMG__X-Injected: 1.jpg");
  EXPECT_EQ(cap.find("iMessage media_upload: item refused — the rest of the batch is sent").size(),
            2u);

  // With nothing left to send, no request goes out and each item keeps its reason.
  auto only_bad = upload_batch(e.url, token, {bad_mime}, *e.s.http(), e.meter);
  ASSERT_TRUE(only_bad.has_value());
  EXPECT_FALSE(only_bad->success);
  ASSERT_EQ(only_bad->errors.size(), 1u);
  EXPECT_EQ(only_bad->errors[0].attachment_id, 2);
  EXPECT_EQ(e.s.requests("imessages/media_upload").size(), 1u);
}

// A batch of 180 files never holds them all open: each is opened again only while its
// own part goes out. Under a low open-file limit the whole batch still goes through.
TEST(UploadBatches, FilesAreOpenOnlyWhileTheirPartIsSent) {
  BatchEnv e;
  std::vector<AttachmentUploadItem> items;
  for (int i = 1; i <= 180; ++i) items.push_back(item(i, e.file("f" + std::to_string(i), "x")));
  auto open_now = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open_now() + 60);
  ASSERT_LT(low.rlim_cur, old.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string token = e.tokens->current_token().value();
  auto r = upload_batch(e.url, token, items, *e.s.http(), e.meter);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->results.size(), 180u);
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(e.media().size(), 180u);
}

TEST(UploadBatches, StatusMappingAndBadAnswers) {
  struct Case {
    Json script;
    std::string code;
    std::optional<std::uint16_t> status;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", "forbidden"}},
       "net.http_403",
       403,
       "Attachment batch HTTP 403 Forbidden: forbidden"},
      {{{"status", 422}, {"body", "bad form"}},
       "net.http_4xx",
       422,
       "Attachment batch HTTP 422 Unprocessable Entity: bad form"},
      {{{"status", 503}, {"body", "later"}},
       "net.http_5xx",
       503,
       "Attachment batch HTTP 503 Service Unavailable: later"},
      {{{"status", 200}, {"body", {{"results", {{{"success", true}}}}}}},
       "parse.unspecified",
       std::nullopt,
       "Media upload response: "},
      {{{"action", "malformed"}}, "parse.unspecified", std::nullopt, "Media upload response: "},
      {{{"action", "drop"}, {"times", -1}}, "net.connection_dropped", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    BatchEnv e;
    e.s.script("imessages/media_upload", Json::array({c.script}));
    auto r = upload_batch(e.url, e.tokens->current_token().value(), {item(1, e.file("a", "a"))},
                          *e.s.http(), e.meter);
    ASSERT_FALSE(r.has_value()) << c.script.dump();
    EXPECT_EQ(r.error().code(), c.code) << c.script.dump();
    EXPECT_EQ(r.error().status(), c.status) << c.script.dump();
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    if (c.status) {
      EXPECT_STREQ(r.error().endpoint(), "imessages/media_upload");
    }
  }
  // A parse failure quotes the body.
  BatchEnv e;
  e.s.script("imessages/media_upload",
             Json::array({{{"status", 200}, {"body", {{"results", {{{"success", true}}}}}}}}));
  auto r = upload_batch(e.url, e.tokens->current_token().value(), {item(1, e.file("a", "a"))},
                        *e.s.http(), e.meter);
  EXPECT_NE(r.error().message().find("— body: "), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(R"("success")"), std::string::npos) << r.error().message();
}

TEST(UploadBatches, AuthRetryOnceAfterForcedRefresh) {
  {
    BatchEnv e;
    e.s.script("imessages/media_upload", Json::array({{{"action", "unauthorized"}}}));
    auto [items, r] = upload_batch_with_auth_retry(e.url, {item(1, e.file("a", "a"))}, *e.s.http(),
                                                   *e.tokens, e.meter);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(e.tokens->refreshes, 1);
    auto reqs = e.s.requests("imessages/media_upload");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0]["authorization"], reqs[1]["authorization"]);
  }
  {
    BatchEnv e;
    e.s.script("imessages/media_upload", Json::array({{{"action", "unauthorized"}, {"times", 2}}}));
    auto [items, r] = upload_batch_with_auth_retry(e.url, {item(1, e.file("a", "a"))}, *e.s.http(),
                                                   *e.tokens, e.meter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), std::string("net.http_401"));
    EXPECT_EQ(e.tokens->reported, 1);
  }
  {
    BatchEnv e;
    auto fake = std::make_shared<test::FakeTokens>();
    fake->fail_current = true;
    auto [items, r] = upload_batch_with_auth_retry(e.url, {item(1, e.file("a", "a"))}, *e.s.http(),
                                                   *fake, e.meter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ensure_valid_token: not signed in");
    EXPECT_TRUE(e.s.requests("imessages/media_upload").empty());
  }
  {
    BatchEnv e;
    auto fake = std::make_shared<test::FakeTokens>();
    fake->fail_refresh = true;
    e.s.script("imessages/media_upload", Json::array({{{"action", "unauthorized"}}}));
    auto [items, r] = upload_batch_with_auth_retry(e.url, {item(1, e.file("a", "a"))}, *e.s.http(),
                                                   *fake, e.meter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "refresh_locked: refresh token expired");
    EXPECT_EQ(e.s.requests("imessages/media_upload").size(), 1u);
  }
}

}  // namespace
}  // namespace qm::upload
