#include "upload/message_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include "logging/log.h"
#include "parse/models.h"
#include "upload/fake_tokens.h"
#include "upload/standin.h"
#include "upload/upload_service.h"

namespace qm::upload {
namespace {

using platform::Json;

// Conversations of given JSON lengths and message counts.
ConversationSource sized(std::vector<std::uint64_t> lengths,
                         std::vector<std::uint64_t> messages = {}) {
  ConversationSource s;
  s.count = lengths.size();
  s.serialize = [lengths](std::size_t i) -> Result<std::string> {
    return std::string(lengths[i], 'x');
  };
  s.message_count = [messages](std::size_t i) -> std::uint64_t {
    return messages.empty() ? 1 : messages[i];
  };
  return s;
}

TEST(UploadChunking, SizingTable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lengths;
    std::uint64_t cap;
    std::vector<ChunkDescriptor> expected;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 100, {}, 0},
      {"40, 40, 40 under 100", {40, 40, 40}, 100, {{0, 2, 2}, {2, 3, 1}}, 0},
      {"exactly the cap", {48, 49}, 100, {{0, 2, 2}}, 0},  // 48 + 49 + 3 = 100
      {"one byte over", {48, 50}, 100, {{0, 1, 1}, {1, 2, 1}}, 0},
      {"oversized alone", {150}, 100, {{0, 1, 1}}, 1},
      {"oversized with neighbours", {10, 150, 10}, 100, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, 1},
      {"fits alone exactly", {98}, 100, {{0, 1, 1}}, 0},
      {"one over alone", {99}, 100, {{0, 1, 1}}, 1},
  };
  for (const auto& c : cases) {
    logging::Capture cap;
    auto r = chunk_conversations_by_bytes(sized(c.lengths), c.cap);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(cap.find("upload_messages: single conversation exceeds chunk cap; sending solo "
                       "(server may 413)")
                  .size(),
              static_cast<std::size_t>(c.warnings))
        << c.name;
    // Every chunk's real JSON stays within the cap unless it holds one conversation.
    auto src = sized(c.lengths);
    // The body kept from the sizing pass is the first chunk's, byte for byte.
    platform::PieceText first;
    ASSERT_TRUE(chunk_conversations_by_bytes(src, c.cap, {}, &first).has_value()) << c.name;
    EXPECT_EQ(first.joined(), r->empty()
                                  ? std::string("[]")
                                  : serialize_chunk(src, r->front().start, r->front().end).value())
        << c.name;
    for (const auto& d : *r) {
      const auto body = serialize_chunk(src, d.start, d.end).value();
      if (d.end - d.start > 1) {
        EXPECT_LE(body.size(), c.cap) << c.name;
      }
    }
  }
  auto counted = chunk_conversations_by_bytes(sized({10, 10, 10}, {6, 0, 7}), 1000).value();
  EXPECT_EQ(counted, (std::vector<ChunkDescriptor>{{0, 3, 13}}));
}

TEST(UploadChunking, SerialisationFailureNamesTheStep) {
  ConversationSource s = sized({10});
  s.serialize = [](std::size_t) -> Result<std::string> { return AppError::parse("bad float"); };
  auto r = chunk_conversations_by_bytes(s, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Serialize conversations (sizing): bad float");
}

// Records in the service's wire form, standing in for the transformer's records.
struct Att {
  std::int64_t attachment_id;
  std::optional<double> latitude, longitude;
};
struct Msg {
  std::int64_t message_id;
  std::string text;
  std::vector<Att> attachments;
};
struct Conv {
  std::string chat_id;
  std::vector<Msg> messages;
};
Json to_json(const Att& a) {
  Json j = Json::object();
  j["attachment_id"] = a.attachment_id;
  j["media_type"] = "image";
  j["latitude"] = a.latitude ? Json(*a.latitude) : Json(nullptr);
  j["longitude"] = a.longitude ? Json(*a.longitude) : Json(nullptr);
  return j;
}
Json to_json(const Conv& c) {
  Json j = Json::object();
  j["chat_id"] = c.chat_id;
  j["name"] = "Chat " + c.chat_id;
  j["chat_type"] = "individual";
  Json ms = Json::array();
  for (const auto& m : c.messages) {
    Json mj = Json::object();
    mj["message_id"] = m.message_id;
    mj["sender"] = "Me";
    mj["timestamp"] = "2024-06-01T12:00:00+02:00";
    mj["content"] = m.text;
    mj["is_from_me"] = true;
    Json as = Json::array();
    for (const auto& a : m.attachments) as.push_back(to_json(a));
    mj["attachments"] = as;
    ms.push_back(mj);
  }
  j["messages"] = ms;
  return j;
}

std::vector<Conv> conversations(int chats, int per_chat) {
  std::vector<Conv> out;
  std::int64_t id = 1;
  for (int c = 0; c < chats; ++c) {
    Conv conv{"chat" + std::to_string(c), {}};
    for (int m = 0; m < per_chat; ++m) conv.messages.push_back({id++, "hello", {}});
    out.push_back(conv);
  }
  return out;
}

TEST(UploadChunking, GpsSampleLeavesCoordinatesOut) {
  std::vector<Conv> convs = {
      {"c", {{1, "x", {{7, std::nullopt, std::nullopt}, {8, 52.5, 13.4}, {9, 1.0, 2.0}}}}}};
  logging::Capture cap;
  ASSERT_TRUE(chunk_conversations_by_bytes(conversation_source(convs), kStoreChunkCap).has_value());
  auto lines = cap.find("upload_messages: /imessages/store body built");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "attachments_with_gps")), "2");
  const auto sample = logging::value_text(*logging::field(lines[0], "sample"));
  EXPECT_NE(sample.find("\"attachment_id\":8"), std::string::npos) << sample;
  EXPECT_EQ(sample.find("52.5"), std::string::npos) << sample;
  EXPECT_EQ(sample.find("13.4"), std::string::npos) << sample;
}

struct StoreClient {
  test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(s);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  UploadService svc{s.http(), s.base(), tokens, clock, std::make_shared<platform::FixedJitter>(0)};
  ImSyncRange range{"2024-07-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00", false};
  Json stored_chats() {
    return s.admin("GET", "__admin/state")["users"][uid]["imessages"]["chats"];
  }
};

TEST(UploadMessages, StoresChunksWithRangeAndReportsProgress) {
  StoreClient c;
  auto convs = conversations(3, 2);
  auto [tx, rx] = make_channel<UploadProgress>();
  std::vector<std::string> recorded;
  auto r = c.svc.upload_messages<Conv>(convs, 6, c.range, {}, &tx, nullptr,
                                       [&](std::span<const Conv> chunk) {
                                         for (const auto& conv : chunk)
                                           recorded.push_back(conv.chat_id);
                                       });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(recorded, (std::vector<std::string>{"chat0", "chat1", "chat2"}));
  EXPECT_EQ(rx.latest(), (UploadProgress{6, 6}));
  auto reqs = c.s.requests("imessages/store");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["target_from"][0], "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(reqs[0]["query"]["target_to"][0], "2024-07-01T00:00:00+00:00");
  EXPECT_FALSE(reqs[0]["query"].contains("range_complete"));
  EXPECT_EQ(reqs[0]["status"], 200);
  EXPECT_EQ(c.stored_chats().size(), 3u);
  // The meter counted the body once the service answered, and nothing is in flight.
  EXPECT_EQ(c.svc.meter()->bytes_sent.load(), reqs[0]["body_bytes"].get<std::uint64_t>());
  EXPECT_EQ(c.svc.meter()->active_uploads.load(), 0u);
  EXPECT_EQ(c.svc.meter()->in_flight_bytes.load(), 0u);
}

TEST(UploadMessages, EmptyListSendsNothing) {
  StoreClient c;
  auto [tx, rx] = make_channel<UploadProgress>();
  EXPECT_TRUE(c.svc.upload_messages<Conv>({}, 0, c.range, {}, &tx).has_value());
  EXPECT_TRUE(c.s.requests("imessages/store").empty());
  EXPECT_EQ(rx.version(), 1u);  // only the initial value
}

TEST(UploadMessages, FailuresRetriesAndAuth) {
  struct Case {
    const char* name;
    Json script;
    bool ok;
    int requests;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"500, 500, 200", Json::array({{{"status", 500}, {"body", "x"}, {"times", 2}}}), true, 3, ""},
      {"404 at once", Json::array({{{"status", 404}, {"body", "no such route"}}}), false, 1,
       "net.http_404"},
      {"401 then success", Json::array({{{"action", "unauthorized"}}}), true, 2, ""},
      {"401 twice", Json::array({{{"action", "unauthorized"}, {"times", 2}}}), false, 2,
       "net.http_401"},
      {"account deleted", Json::array({{{"action", "user_not_found"}}}), false, 1,
       "auth.user_not_found"},
      {"5xx then success", Json::array({{{"status", 503}, {"body", "busy"}}}), true, 2, ""},
  };
  for (const auto& k : cases) {
    StoreClient c;
    c.s.script("imessages/store", k.script);
    auto [rtx, rrx] = make_channel<RetryTick>();
    auto r = c.svc.upload_messages<Conv>(conversations(1, 1), 1, c.range, {}, nullptr, &rtx);
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    EXPECT_EQ(c.s.requests("imessages/store").size(), static_cast<std::size_t>(k.requests))
        << k.name;
    if (!k.ok && !r.has_value()) {
      EXPECT_EQ(r.error().code(), k.code) << k.name << ": " << r.error().message();
    }
    if (std::string(k.name) == "404 at once") {
      EXPECT_EQ(r.error().message(), "Message upload HTTP 404 Not Found: no such route");
      EXPECT_STREQ(r.error().endpoint(), "imessages/store");
    }
    if (std::string(k.name) == "account deleted") {
      EXPECT_EQ(c.tokens->ended, (std::vector<SessionEndReason>{SessionEndReason::AccountDeleted}));
      EXPECT_EQ(c.tokens->refreshes, 0);
    }
    if (std::string(k.name) == "401 twice") {
      EXPECT_EQ(c.tokens->refreshes, 2);
      EXPECT_TRUE(c.tokens->ended.empty());  // only the call ends, not the session
    }
    if (std::string(k.name) == "500, 500, 200") {
      EXPECT_EQ(rrx.latest(), (RetryTick{2, 3}));
    }
  }
}

TEST(UploadMessages, DroppedConnectionIsATransportFailure) {
  StoreClient c;
  c.s.script("imessages/store", Json::array({{{"action", "drop"}, {"times", -1}}}));
  auto r = c.svc.upload_messages<Conv>(conversations(1, 1), 1, c.range, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.connection_dropped"));
  EXPECT_TRUE(r.error().is_transport_error());
}

TEST(UploadMessages, CancelledBeforeTheNextChunk) {
  StoreClient c;
  // Five chunks: conversations just over half the cap each would be too large for a
  // test, so drive the core with a source whose sizing says so.
  auto convs = conversations(5, 1);
  ConversationSource src = conversation_source(convs);
  auto real = src.serialize;
  // Report each conversation as 60 MiB while sizing, then send the real JSON.
  std::atomic<int> calls = 0;  // the texts are written by several threads
  src.serialize = [&](std::size_t i) -> Result<std::string> {
    if (calls++ < 5) return std::string(60u << 20, ' ');
    return real(i);
  };
  platform::CancellationToken cancel;
  int stored = 0;
  logging::Capture cap;
  auto r = c.svc.upload_conversations(src, 5, c.range, cancel, nullptr, nullptr,
                                      [&](std::size_t, std::size_t) {
                                        if (++stored == 2) cancel.cancel();
                                      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(r.error().message(), "upload_messages: between chunks");
  EXPECT_EQ(c.s.requests("imessages/store").size(), 2u);
  auto lines = cap.find("upload_messages: cancelled between chunks");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "chunks_done")), "2");
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "chunks_total")), "5");
}

TEST(UploadMessages, EachChunkAndEachRetrySendsTheChunkTextExactly) {
  StoreClient c;
  std::vector<Conv> convs = conversations(3, 0);
  for (int i = 0; i < 40; ++i) convs[1].messages.push_back({100 + i, std::string(300, 'a'), {}});
  for (int i = 0; i < 3; ++i) convs[2].messages.push_back({200 + i, "b\u00e9\"q", {}});
  ConversationSource src = conversation_source(convs);
  auto real = src.serialize;
  std::atomic<int> calls = 0;
  src.serialize = [&](std::size_t i) -> Result<std::string> {
    if (calls++ < 3) return std::string(60u << 20, ' ');  // one chunk per conversation
    return real(i);
  };
  // The second chunk's first attempt fails and is sent again.
  c.s.script("imessages/store",
             Json::array({{{"action", "pass"}, {"times", 1}}, {{"status", 500}, {"body", "x"}}}));
  ASSERT_TRUE(c.svc
                  .upload_conversations(src, 43, c.range, {}, nullptr, nullptr,
                                        [&](std::size_t, std::size_t) {})
                  .has_value());
  const Json reqs = c.s.requests("imessages/store");
  ASSERT_EQ(reqs.size(), 4u);
  const ConversationSource plain = conversation_source(convs);
  const std::string second = serialize_chunk(plain, 1, 2).value();
  const std::string third = serialize_chunk(plain, 2, 3).value();
  struct Want {
    std::size_t req;
    const std::string* text;
    int status;
    int occurrence;
  };
  for (const Want& w :
       {Want{1, &second, 500, 0}, Want{2, &second, 200, 1}, Want{3, &third, 200, 0}}) {
    const Json& r = reqs[w.req];
    EXPECT_EQ(r["status"], w.status) << w.req;
    EXPECT_EQ(r["body_bytes"].get<std::size_t>(), w.text->size()) << w.req;
    EXPECT_EQ(r["json"], Json::parse(*w.text)) << w.req;
    // The same bytes as an earlier request count as its repeat.
    EXPECT_EQ(r["occurrence"], w.occurrence) << w.req;
  }
  EXPECT_NE(reqs[1]["body_digest"], reqs[3]["body_digest"]);
}

// A chunk the service refuses as too large is sent again halved, down to single
// conversations and then single messages: a message refused even alone is left out and
// noted, every other message is stored once, and the chunks after it go on. No body the
// service refused is posted again unchanged: a lone conversation goes on as halves of
// its messages, and a lone message is left out without another post.
TEST(UploadMessages, ARefusedChunkIsSplitAndOnlyAMessageTooLargeAloneIsLeftOut) {
  struct Case {
    const char* name;
    bool chunk_per_conversation;
    std::size_t big_conv, big_message;
    std::size_t messages_in_big_conv;
    std::vector<std::string> whole, parts;
  };
  const std::vector<Case> cases = {
      {"one chunk", false, 0, 3, 6, {"chat1", "chat2", "chat3"}, {"chat0[0,3)", "chat0[4,6)"}},
      {"a chunk per conversation",
       true,
       0,
       3,
       6,
       {"chat1", "chat2", "chat3"},
       {"chat0[0,3)", "chat0[4,6)"}},
      {"a conversation of one message", false, 2, 0, 1, {"chat0", "chat1", "chat3"}, {}},
      // The first chunk's body is the sizing pass's stand-in text: refused, and sent on
      // in halves of its messages.
      {"a chunk of one message", true, 2, 0, 1, {"chat1", "chat3"}, {"chat0[0,3)", "chat0[3,6)"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StoreClient c;
    c.s.admin("POST", "__admin/config", Json{{"max_body_bytes", 2000}});
    std::vector<Conv> convs = conversations(4, 6);
    convs[k.big_conv].messages.resize(k.messages_in_big_conv);
    Msg& big = convs[k.big_conv].messages[k.big_message];
    big.text = std::string(3000, 'z');  // too large alone
    std::uint64_t total = 0;
    for (const auto& conv : convs) total += conv.messages.size();
    ConversationSource src = conversation_source(convs);
    if (k.chunk_per_conversation) {
      auto real = src.serialize;
      auto calls = std::make_shared<std::atomic<int>>(0);
      src.serialize = [real, calls](std::size_t i) -> Result<std::string> {
        if ((*calls)++ < 4) return std::string(60u << 20, ' ');  // sizing: one per chunk
        return real(i);
      };
    }
    std::vector<std::string> whole, parts;
    std::vector<RefusedMessage> refused;
    auto [tx, rx] = make_channel<UploadProgress>();
    auto r = c.svc.upload_conversations(
        src, total, c.range, {}, &tx, nullptr,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) whole.push_back(convs[i].chat_id);
        },
        [&](std::size_t i, std::size_t b, std::size_t e) {
          parts.push_back(convs[i].chat_id + "[" + std::to_string(b) + "," + std::to_string(e) +
                          ")");
        },
        &refused);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(refused, (std::vector<RefusedMessage>{{k.big_conv, k.big_message}}));
    EXPECT_EQ(whole, k.whole);
    EXPECT_EQ(parts, k.parts);
    EXPECT_EQ(rx.latest(), (UploadProgress{total - 1, total}));
    const Json received =
        c.s.admin("GET", "__admin/state")["users"][c.uid]["received"]["imessages"]["messages"];
    for (const auto& conv : convs) {
      for (const auto& m : conv.messages) {
        const std::string id = std::to_string(m.message_id);
        const bool held = received.contains(conv.chat_id) && received[conv.chat_id].contains(id);
        EXPECT_EQ(held ? received[conv.chat_id][id].get<int>() : 0,
                  m.message_id == big.message_id ? 0 : 1)
            << conv.chat_id << " " << id;
      }
    }
    for (const auto& req : c.s.requests("imessages/store"))
      EXPECT_EQ(req["occurrence"], 0)
          << "sent again unchanged: " << req["seq"] << " " << req["status"];
  }
}

TEST(UploadMessages, ProgressIsCappedAtTheReportedTotal) {
  StoreClient c;
  std::vector<Conv> convs = conversations(2, 0);
  for (int i = 0; i < 6; ++i) convs[0].messages.push_back({100 + i, "a", {}});
  for (int i = 0; i < 7; ++i) convs[1].messages.push_back({200 + i, "b", {}});
  ConversationSource src = conversation_source(convs);
  auto real = src.serialize;
  std::atomic<int> calls = 0;
  src.serialize = [&](std::size_t i) -> Result<std::string> {
    if (calls++ < 2) return std::string(60u << 20, ' ');  // one chunk per conversation
    return real(i);
  };
  auto [tx, rx] = make_channel<UploadProgress>();
  ASSERT_TRUE(c.svc
                  .upload_conversations(src, 10, c.range, {}, &tx, nullptr,
                                        [&](std::size_t, std::size_t) {})
                  .has_value());
  EXPECT_EQ(rx.latest(), (UploadProgress{10, 10}));
}

TEST(UploadMessages, TransformerRecordsReachTheServiceInItsFormat) {
  StoreClient c;
  parse::ConversationUpload conv;
  conv.chat_id = "+15550001";
  conv.name = "Ann";
  conv.chat_type = parse::ChatType::Group;
  parse::MessageUpload m;
  m.message_id = 42;
  m.sender = "Me";
  m.timestamp = "2024-06-01T10:00:00+00:00";
  m.content = "hi";
  m.is_from_me = true;
  m.attachments.push_back({7, std::string("image"), 52.5, 13.4});
  conv.messages.push_back(m);
  std::vector<parse::ConversationUpload> convs = {conv};
  std::size_t recorded = 0;
  auto r = c.svc.upload_messages<parse::ConversationUpload>(
      convs, 1, c.range, {}, nullptr, nullptr,
      [&](std::span<const parse::ConversationUpload> chunk) { recorded += chunk.size(); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(recorded, 1u);
  auto chats = c.stored_chats();
  ASSERT_TRUE(chats.contains("+15550001")) << chats.dump();
  EXPECT_EQ(chats["+15550001"]["chat_type"], "group");
  EXPECT_EQ(chats["+15550001"]["messages"].size(), 1u);
}

}  // namespace
}  // namespace qm::upload
