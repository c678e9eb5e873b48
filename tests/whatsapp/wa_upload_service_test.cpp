// Cutting WhatsApp uploads into requests and applying media answers; the answer and
// sync-state readers.
#include "whatsapp/wa_upload_service.h"

#include <gtest/gtest.h>

#include <set>

#include "logging/log.h"
#include "media/retry_stage.h"
#include "support/test_env.h"
#include "upload/fake_tokens.h"
#include "upload/standin.h"
#include "whatsapp/wa_sync_state.h"

namespace qm::whatsapp::wa_upload_service {
namespace {

namespace fs = std::filesystem;

TEST(WaUploadServiceNew, DropsEveryTrailingSlash) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://127.0.0.1:9/api//", "http://127.0.0.1:9/api"},
      {"http://h/api/", "http://h/api"},
      {"http://h/api", "http://h/api"},
      {"///", ""}};
  for (const auto& [in, want] : cases) {
    WaUploadService s(nullptr, in, nullptr);
    EXPECT_EQ(s.base_url(), want);
    EXPECT_EQ(s.meter()->bytes_sent.load(), 0u);
  }
}

TEST(WaUnauthorized, Table) {
  struct Case {
    AppError e;
    bool want;
  };
  const std::vector<Case> cases = {
      {AppError::auth(error::code::kAuthUnspecified, "HTTP 401"), false},
      {AppError::database("unknown", "HTTP 401 unauthorized"), false},
      {AppError::network(error::code::kNetUnspecified, "whatever", 401), true},
      {AppError::network(error::code::kNetHttp401, "x"), true},
      {AppError::network(error::code::kNetUnspecified, "WA store HTTP 401: no"), true},
      {AppError::network(error::code::kNetUnspecified, "Token UnAuthorized"), true},
      {AppError::network(error::code::kNetHttp5xx, "HTTP 500", 500), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unauthorized_err(c.e), c.want) << c.e.message();
}

// A conversation whose compact JSON is exactly `bytes` long.
WaConversationUpload sized(std::size_t bytes, std::size_t messages = 0) {
  WaConversationUpload c;
  c.chat_id = "x";
  c.messages.resize(messages);
  const std::size_t base = platform::dump_json(to_json(c)).size();
  EXPECT_GE(bytes, base);
  c.chat_id += std::string(bytes - base, 'x');
  EXPECT_EQ(platform::dump_json(to_json(c)).size(), bytes);
  return c;
}

TEST(WaChunking, Caps) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::uint64_t cap;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  // Estimate of k conversations: 2 + sizes + (k - 1).
  const std::vector<Case> cases = {
      {{200, 200, 200}, 1000, {{0, 3}}},
      {{200, 200, 200}, 404, {{0, 2}, {2, 3}}},  // 2 + 200 + 1 + 200 = 403
      {{200, 200, 200}, 402, {{0, 1}, {1, 2}, {2, 3}}},
      {{500, 200}, 300, {{0, 1}, {1, 2}}},  // too large: alone
      {{}, 100, {}},
  };
  for (const auto& c : cases) {
    std::vector<WaConversationUpload> convs;
    for (auto s : c.sizes) convs.push_back(sized(s));
    auto r = chunk_wa_conversations_by_bytes(convs, c.cap);
    ASSERT_TRUE(r.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& d : *r) got.emplace_back(d.start, d.end);
    EXPECT_EQ(got, c.want) << c.cap;
  }
}

TEST(WaChunking, OversizeConversationIsLoggedAndCountsMessages) {
  std::vector<WaConversationUpload> convs{sized(999, 1), sized(500, 2), sized(450, 1)};
  logging::Capture cap;
  auto r = chunk_wa_conversations_by_bytes(convs, 1000);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // 999 + 2 > 1000: alone; 2 + 500 + 1 + 450 = 953 fits
  EXPECT_EQ((*r)[0].messages, 1u);
  EXPECT_EQ((*r)[1].messages, 3u);
  const auto w = cap.find(
      "upload_messages: single WA conversation exceeds chunk cap; sending solo (server may 413)");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "wa_diag");
  EXPECT_EQ(logging::value_text(*logging::field(w[0], "conv_size_bytes")), "999");
}

class WaBatchTest : public ::testing::Test {
 protected:
  qm::test::TempDir tmp;
  std::vector<WaMediaUploadItem> items;
  void add(const std::string& id, std::size_t bytes, bool exists = true) {
    const fs::path p = tmp / (id + ".jpg");
    if (exists) qm::test::write_file(p, std::string(bytes, 'x'));
    items.push_back(WaMediaUploadItem{id, "c@s.whatsapp.net", p.string(), id + ".jpg"});
  }
  std::vector<std::size_t> sizes(std::uint64_t max_bytes, std::size_t max_files) {
    std::vector<std::size_t> out;
    for (const auto& b : build_batches(items, max_bytes, max_files)) out.push_back(b.size());
    return out;
  }
};

TEST_F(WaBatchTest, FileCountCap) {
  for (int i = 0; i < 201; ++i) add("m" + std::to_string(i), 10);
  EXPECT_EQ(sizes(kWaMediaBatchBytes, kWaMediaBatchFiles), (std::vector<std::size_t>{200, 1}));
}

TEST_F(WaBatchTest, ByteCapAndLargeFilesAlone) {
  add("a", 10);
  add("big", 300);
  add("b", 10);
  add("c", 50);
  add("gone", 0, /*exists=*/false);  // weighs nothing, still sent
  EXPECT_EQ(sizes(100, 200), (std::vector<std::size_t>{1, 1, 3}));
  EXPECT_EQ(sizes(60, 200), (std::vector<std::size_t>{1, 1, 3}));
  EXPECT_EQ(sizes(59, 200), (std::vector<std::size_t>{1, 1, 1, 2}));
  EXPECT_TRUE(build_batches(std::span<const WaMediaUploadItem>(), 10, 10).empty());
}

TEST(WaMediaItems, FromRecordsWithAStagedFile) {
  WaConversationUpload c;
  c.chat_id = "g@g.us";
  WaMessageUpload with_file;
  with_file.message_id = "A";
  with_file.file_path = "/stage/r/1/IMG.jpg";
  with_file.filename = "other.jpg";
  WaMessageUpload no_name = with_file;
  no_name.message_id = "B";
  no_name.file_path = "/stage/r/2/";
  WaMessageUpload nothing = no_name;
  nothing.message_id = "C";
  nothing.filename.reset();
  WaMessageUpload text;
  text.message_id = "D";
  c.messages = {with_file, no_name, nothing, text};
  const auto out = collect_media_items({c});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (WaMediaUploadItem{"A", "g@g.us", "/stage/r/1/IMG.jpg", "IMG.jpg"}));
  EXPECT_EQ(out[1].filename, "other.jpg");
  EXPECT_EQ(out[2].filename, "wa_media_C");
}

TEST(WaMediaAnswer, Decoding) {
  auto ok = decode_media_upload_response_text(
      R"({"uploaded":[{"message_id":"a","chat_jid":"c","url":"x"}],"failed":[{"message_id":"b","chat_jid":"c",)"
      R"("error":"too big","code":413}],"batch":7})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->uploaded.size(), 1u);
  EXPECT_EQ(ok->failed[0].error, "too big");
  EXPECT_EQ(platform::dump_json(ok->failed[0].extra), R"({"code":413})");
  EXPECT_EQ(platform::dump_json(ok->extra), R"({"batch":7})");
  EXPECT_TRUE(decode_media_upload_response_text("{}")->uploaded.empty());
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"[]", "struct MediaUploadResponse"},
      {R"({"uploaded":[1]})", "struct UploadedItem"},
      {R"({"failed":["x"]})", "struct FailedItem"},
      {R"({"failed":[{"message_id":"b","chat_jid":"c"}]})", "error"},
      {R"({"uploaded":null})", "uploaded"},
  };
  for (const auto& [text, mention] : bad) {
    auto r = decode_media_upload_response_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().message.find(mention), std::string::npos) << r.error().message;
  }
}

TEST(WaSyncState, Decoding) {
  auto s = decode_wa_sync_state_text(
      R"({"checkpoints":[{"chatJid":"a@s.whatsapp.net","syncedThrough":"2024-03-01T12:00:00+02:00","owner":1},)"
      R"({"chatJid":"b@g.us","syncedThrough":null,"syncComplete":true}],)"
      R"("ranges":[{"chatRef":"a@s.whatsapp.net","targetTo":"2024-03-02T00:00:00+00:00","status":"complete"}],)"
      R"("totals":{"n":2}})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->checkpoints.size(), 2u);
  EXPECT_EQ(platform::format_rfc3339_utc(*s->checkpoints[0].synced_through),
            "2024-03-01T10:00:00Z");
  EXPECT_FALSE(s->checkpoints[0].sync_complete);
  EXPECT_TRUE(s->checkpoints[1].sync_complete);
  EXPECT_EQ(platform::dump_json(s->checkpoints[0].extra), R"({"owner":1})");
  EXPECT_EQ(s->ranges[0].status, "complete");
  EXPECT_EQ(platform::dump_json(s->extra), R"({"totals":{"n":2}})");
  EXPECT_EQ(debug_string(s->checkpoints[0]),
            "WaSyncStateCheckpoint { chat_jid: \"a@s.whatsapp.net\", synced_through: "
            "Some(2024-03-01T10:00:00Z), "
            "sync_complete: false, extra: {\"owner\":1} }");
  EXPECT_TRUE(decode_wa_sync_state_text("{}")->checkpoints.empty());
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"checkpoints":[{"chatJid":"a","syncComplete":null}]})", "struct WaSyncStateCheckpoint"},
      {R"({"checkpoints":[{"syncedThrough":null}]})", "chatJid"},
      {R"({"checkpoints":[{"chatJid":"a","syncedThrough":"yesterday"}]})", "syncedThrough"},
      {R"({"ranges":[{"chatRef":"a","status":"complete"}]})", "struct WaSyncRangeEntry"},
      {R"({"checkpoints":[{"chatJid":"a","chatJid":"b"}]})", "chatJid"},
  };
  for (const auto& [text, mention] : bad) {
    auto r = decode_wa_sync_state_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().message.find(mention), std::string::npos) << r.error().message;
  }
}

// apply_batch_result against a real store and the real retry staging folder.
class WaApplyTest : public ::testing::Test {
 protected:
  qm::test::TempDir home;
  qm::test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  WaFailedMediaStore store =
      WaFailedMediaStore::open((home / "quillmark.db").string())->scoped("u1");
  std::vector<WaMediaUploadItem> items;
  WaConfirmedSet confirmed;

  void SetUp() override {
    for (const char* id : {"m1", "m2", "m3"}) {
      const fs::path p = home / "stage" / id / "IMG.jpg";
      qm::test::write_file(p, id);
      items.push_back(WaMediaUploadItem{id, "1203-1@g.us", p.string(), std::string(id) + ".jpg"});
    }
  }
  std::vector<const WaMediaUploadItem*> batch() const {
    std::vector<const WaMediaUploadItem*> b;
    for (const auto& i : items) b.push_back(&i);
    return b;
  }
  std::map<std::string, WaFailedMediaItem> rows() const {
    std::map<std::string, WaFailedMediaItem> out;
    auto rows = store.load_retryable();
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    const std::vector<WaFailedMediaItem> list = std::move(rows).value();
    for (const auto& r : list) out[r.message_id] = r;
    return out;
  }
};

TEST_F(WaApplyTest, AFailedBatchSavesEveryItemWithoutSpendingARetry) {
  logging::Capture cap;
  for (int round = 0; round < 2; ++round) {
    apply_batch_result(AppError::network(error::code::kNetTimeout, "The connection timed out."),
                       batch(), store, confirmed);
  }
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& [id, row] : r) {
    EXPECT_EQ(row.retry_count, 0) << id;
    EXPECT_EQ(row.error_message, "The connection timed out.");
    // Staged into the retry folder under the user's key.
    const fs::path staged(row.file_path);
    EXPECT_EQ(staged.filename(), "wa_u1_" + id + "_1203-1_g_us_IMG.jpg");
    EXPECT_EQ(qm::test::read_file(staged), id);
  }
  EXPECT_TRUE(confirmed.empty());
  EXPECT_EQ(cap.find("WA media batch failed — saving all items to retry store").size(), 2u);
}

TEST_F(WaApplyTest, ConfirmedRejectedAndOmitted) {
  // m1 failed earlier: its retry row and staged copy exist.
  apply_batch_result(AppError::network(error::code::kNetTimeout, "t"), {batch().data(), 1}, store,
                     confirmed);
  const std::string staged_m1 = rows().at("m1").file_path;
  items[0].file_path = staged_m1;  // the retry drain sends the staged copy
  MediaUploadResponse answer;
  answer.uploaded = {{"m1", "1203-1@g.us"}, {"zz", "other@g.us"}};
  answer.failed = {{"m2", "1203-1@g.us", "unsupported", platform::Json::object()},
                   {"nope", "1203-1@g.us", "unknown item", platform::Json::object()}};
  logging::Capture cap;
  apply_batch_result(answer, batch(), store, confirmed);
  EXPECT_EQ(confirmed, (WaConfirmedSet{{"m1", "1203-1@g.us"}, {"zz", "other@g.us"}}));
  EXPECT_FALSE(fs::exists(staged_m1));  // the confirmed retry copy is gone
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("m2").error_message, "unsupported");
  EXPECT_EQ(r.at("m3").error_message, "server omitted from response");
  EXPECT_EQ(cap.find("WhatsApp media_upload: server confirmed upload").size(), 1u);
  EXPECT_EQ(cap.find("WhatsApp media_upload: server confirmed upload (no matching batch item — "
                     "filename unknown)")
                .size(),
            1u);
  EXPECT_EQ(cap.find("WA media_upload omitted from response — saving as failed").size(), 1u);
  // A second rejection spends one more retry.
  apply_batch_result(answer, batch(), store, confirmed);
  EXPECT_EQ(rows().at("m2").retry_count, 1);
  EXPECT_EQ(rows().at("m3").retry_count, 1);
}

TEST_F(WaApplyTest, StoreFailuresAreLoggedNotFatal) {
  const auto broken =
      WaFailedMediaStore::open((home / "quillmark.db").string()).value();  // no user
  logging::Capture cap;
  apply_batch_result(AppError::network(error::code::kNetTimeout, "t"), batch(), broken, confirmed);
  EXPECT_EQ(cap.find("WA failed_store: persist of batch-failed item failed").size(), 3u);
  MediaUploadResponse answer;
  answer.uploaded = {{"m1", "1203-1@g.us"}};
  apply_batch_result(answer, batch(), broken, confirmed);
  EXPECT_EQ(cap.find("WA failed_store: persist of server-omitted item failed").size(), 2u);
  EXPECT_EQ(confirmed.size(), 1u);
}

// --- Against the stand-in -----------------------------------------------------------

using platform::Json;

struct Client {
  qm::test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<qm::test::StandinTokens> tokens = std::make_shared<qm::test::StandinTokens>(s);
  WaUploadService svc{s.http(), s.base() + "//", tokens, std::make_shared<platform::ManualClock>(),
                      std::make_shared<platform::FixedJitter>(0)};
};

TEST(WaSyncStateService, ReadsAndRetriesPerPolicy) {
  Client c;
  auto st = c.svc.get_sync_state();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->checkpoints.empty());
  EXPECT_EQ(c.s.requests("whatsapp/sync-state")[0]["path"], "/whatsapp/sync-state");

  struct Case {
    const char* name;
    Json script;
    int attempts;
    std::string code;  // empty: success
  };
  const std::vector<Case> cases = {
      {"404 ends at once", Json::array({{{"status", 404}, {"body", {{"detail", "x"}}}}}), 1,
       "net.http_404"},
      {"503 four times", Json::array({{{"status", 503}, {"body", "boom"}, {"times", 4}}}), 4,
       "net.http_5xx"},
      {"401 then success", Json::array({{{"action", "unauthorized"}}}), 2, ""},
      {"401 twice", Json::array({{{"action", "unauthorized"}, {"times", 2}}}), 2, "net.http_401"},
      {"null syncComplete is retried, then a decode error",
       Json::array({{{"status", 200},
                     {"body",
                      {{"checkpoints", Json::array({{{"chatJid", "1@s.whatsapp.net"},
                                                     {"syncComplete", nullptr}}})}}},
                     {"times", 4}}}),
       4, "net.unspecified"},
      {"403 is a permanent client error", Json::array({{{"status", 403}, {"body", "no"}}}), 1,
       "net.http_403"},
  };
  for (const auto& k : cases) {
    c.s.admin("DELETE", "__admin/requests");
    c.s.admin("DELETE", "__admin/script");
    c.s.script("whatsapp/sync-state", k.script);
    logging::Capture cap;
    auto r = c.svc.get_sync_state();
    EXPECT_EQ(r.has_value(), k.code.empty()) << k.name;
    EXPECT_EQ(c.s.requests("whatsapp/sync-state").size(), static_cast<std::size_t>(k.attempts))
        << k.name;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), k.code) << k.name << ": " << r.error().message();
    }
    const auto retries = cap.find("WhatsApp upload: attempt failed; retrying after backoff");
    EXPECT_EQ(retries.size(), static_cast<std::size_t>(k.attempts - 1)) << k.name;
    for (const auto& line : retries)
      EXPECT_EQ(logging::value_text(*logging::field(line, "source")), "whatsapp");
  }

  c.s.script("whatsapp/sync-state",
             Json::array({{{"status", 409}, {"body", std::string(300, 'z')}}}));
  auto r = c.svc.get_sync_state();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "WA sync-state HTTP 409: " + std::string(256, 'z'));
  EXPECT_STREQ(r.error().endpoint(), "whatsapp/sync-state");
}

// A media path whose name a part header cannot carry goes under a name it can; the
// rest of its batch goes up with it.
TEST(WaMediaBatch, ANameWithALineBreakGoesUpUnderASafeName) {
  Client c;
  qm::test::TempDir dir;
  std::vector<WaMediaUploadItem> items;
  for (const char* id : {"m1", "m2", "m3"}) {
    const fs::path f = dir / (std::string(id) + ".jpg");
    qm::test::write_file(f, std::string("photo ") + id);
    items.push_back({id, "1203-1@g.us", f.string(), std::string(id) + ".jpg"});
  }
  items[1].filename = "Media/IMG\nX-Injected: 1.jpg";
  auto r = upload_media_batch(c.s.base().substr(0, c.s.base().size() - 1), *c.s.http(),
                              c.svc.meter(), c.tokens->current_token().value(), items, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::set<std::string> uploaded;
  for (const auto& u : r->uploaded) uploaded.insert(u.message_id);
  EXPECT_EQ(uploaded, (std::set<std::string>{"m1", "m2", "m3"}));
  const auto reqs = c.s.requests("whatsapp/media_upload");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 12u);  // three files of four parts
  EXPECT_EQ(parts[4]["filename"], "IMG_X-Injected: 1.jpg");
  EXPECT_EQ(parts[7]["value"], "IMG_X-Injected: 1.jpg");
}

TEST(WaChatCompletion, MarksChatsWithTheJidAsOneSegment) {
  Client c;
  // A chat the service never stored answers 404, at once.
  auto r = c.svc.mark_chat_sync_complete("12345-678@g.us");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.http_404"));
  EXPECT_STREQ(r.error().endpoint(), "whatsapp/chats/sync-complete");
  auto reqs = c.s.requests("whatsapp/chats/sync-complete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/whatsapp/chats/12345-678@g.us/sync-complete");

  c.s.admin("DELETE", "__admin/requests");
  c.s.script("whatsapp/chats/sync-complete",
             Json::array({{{"status", 503}, {"body", "x"}, {"times", 2}},
                          {{"status", 204}, {"body", ""}}}));
  logging::Capture cap;
  EXPECT_TRUE(c.svc.mark_chat_sync_complete("a/../b").has_value());
  reqs = c.s.requests("whatsapp/chats/sync-complete");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["path"], "/whatsapp/chats/a%2F..%2Fb/sync-complete");
  EXPECT_EQ(cap.find("per-chat sync-complete ok — whatsapp chat marked complete").size(), 1u);
}

}  // namespace
}  // namespace qm::whatsapp::wa_upload_service
