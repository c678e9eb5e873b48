// The WhatsApp transformer: identity checks, content types, and the records made of a
// parse (naming, drops, media fields, mentions, privacy ids, JSON form, and the form a
// forward run writes them in as they are made).
#include "whatsapp/wa_transformer.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/tasks.h"
#include "support/test_env.h"
#include "whatsapp/wa_run_steps.h"
#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp::wa_transformer {
namespace {

TEST(WaIdentity, MemberJids) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"447911123456@s.whatsapp.net", true},
      {"  +447911123456@s.whatsapp.net ", true},
      {"100200300400@lid", true},
      {"447911123456", true},
      {"120363041234-1612345678@g.us", false},
      {"@s.whatsapp.net", false},
      {"+", false},
      {"++447911123456@s.whatsapp.net", false},
      {"4479a1123456@s.whatsapp.net", false},
      {"", false},
      {"status@broadcast", false},
  };
  for (const auto& [jid, want] : cases) EXPECT_EQ(is_plausible_member_jid(jid), want) << jid;
}

TEST(WaIdentity, DisplayNames) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Ann Smith", true},         {"   ", false},        {"", false},
      {"QmFzZTY0YmxvYg==", false}, {"ends with =", true}, {"\u00a0Zoë\u2003", true},
      {"\u2003\u00a0", false},     {" a= ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_plausible_display_name(name), want) << name;
}

TEST(WaIdentity, PrivacyIds) {
  EXPECT_TRUE(is_lid_jid("100200300@lid"));
  EXPECT_FALSE(is_lid_jid("100200300@s.whatsapp.net"));
  EXPECT_FALSE(is_lid_jid("lid"));
  EXPECT_EQ(user_part("4471@s.whatsapp.net"), "4471");
  EXPECT_EQ(user_part("@x"), "");
  EXPECT_EQ(user_part("nobody"), "nobody");
}

TEST(WaMime, Table) {
  const std::vector<std::pair<const char*, std::optional<std::string_view>>> cases = {
      {"a/IMG.JPG", "image/jpeg"}, {"x.heif", "image/heic"},  {"v.avi", "video/avi"},
      {"n.opus", "audio/opus"},    {"n.m4a", "audio/mp4"},    {"a.tar.gz", std::nullopt},
      {"jpg", "image/jpeg"},       {"noext", std::nullopt},   {"trailing.", std::nullopt},
      {"c.3GPP", "video/3gpp"},    {"doc.pdf", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mime_from_path(name), want) << name;
}

// A small parse result built in code.
struct Parse {
  WaParseResult r;
  std::int64_t next = 1;

  Parse& session(std::int64_t pk, int type, std::string jid,
                 std::optional<std::string> partner = std::nullopt) {
    r.sessions.push_back(WaSessionDto{pk, type, std::move(jid), std::move(partner), std::nullopt});
    return *this;
  }
  WaMessageDto& message(std::int64_t session, std::optional<std::string> text, int type = 0) {
    WaMessageDto m;
    m.z_pk = next++;
    m.date = platform::UtcTime(std::chrono::seconds(1'700'000'000 + m.z_pk));
    m.text = std::move(text);
    m.message_type = type;
    m.chat_session = session;
    m.stanza_id = "S" + std::to_string(m.z_pk);
    r.messages.push_back(std::move(m));
    return r.messages.back();
  }
  // A media item of the last message, staged under `staged` (none: not staged).
  WaMediaItemDto& media(std::optional<std::string> staged,
                        std::optional<std::string> title = std::nullopt,
                        std::string local = "Media/x/file.bin") {
    WaMediaItemDto i;
    i.z_pk = 100 + r.messages.back().z_pk;
    i.message = r.messages.back().z_pk;
    i.local_path = std::move(local);
    i.file_size = 1234;
    i.title = std::move(title);
    i.staged_file = std::move(staged);
    r.messages.back().media_item = i.z_pk;
    r.media_items.push_back(std::move(i));
    return r.media_items.back();
  }
};

const WaMessageUpload* find(const std::vector<WaConversationUpload>& out, std::int64_t pk) {
  for (const auto& c : out)
    for (const auto& m : c.messages)
      if (m.z_pk == pk) return &m;
  return nullptr;
}

TEST(WaTransform, DropsAndKinds) {
  Parse p;
  p.session(1, 0, "4471@s.whatsapp.net", "Ann");
  p.message(1, "hello");          // 1 kept
  p.message(1, "  \n ");          // 2 blank, no media: dropped
  p.message(1, std::nullopt, 1);  // 3 photo, no caption
  p.media("/stage/r/103/IMG.jpg");
  p.message(1, std::nullopt, 3);  // 4 voice note
  p.media("/stage/r/104/PTT.opus");
  p.message(1, std::nullopt, 3);  // 5 type 3 not staged: a video
  p.media(std::nullopt);
  p.message(1, "clip", 1);  // 6 photo that is a .mov
  p.media("/stage/r/106/clip.mov");
  p.message(1, "   ", 5);         // 7 other type, blank: empty text
  p.message(1, std::nullopt, 8);  // 8 document not staged
  p.media(std::nullopt);
  p.message(1, "caption lost", 1);  // 9 photo not staged: orphan
  p.media(std::nullopt);
  p.message(1, "see https://example.com", 7);  // 10 link preview with a thumbnail
  p.media("/stage/r/110/thumb.jpg");
  p.message(1, std::nullopt, 1);  // 11 caption from the media title
  p.media("/stage/r/111/cap.jpg", "a caption");
  p.r.messages.back().stanza_id.reset();  //    and no stanza id
  p.session(2, 0, "4472@s.whatsapp.net", "Bo");
  p.message(2, "   ");                           // 12 every message dropped
  p.session(3, 0, "4473@s.whatsapp.net", "Cy");  // no messages: no conversation

  logging::Capture cap;
  const auto out = transform(p.r);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].chat_id, "4472@s.whatsapp.net");
  EXPECT_TRUE(out[1].messages.empty());

  std::vector<std::int64_t> kept;
  for (const auto& m : out[0].messages) kept.push_back(m.z_pk);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 3, 4, 7, 10, 11}));

  const auto* photo = find(out, 3);
  EXPECT_EQ(photo->message_type, WaMessageType::Image);
  EXPECT_EQ(photo->media_type, WaMediaType::Image);
  EXPECT_EQ(photo->content, std::optional<std::string>(""));
  EXPECT_EQ(photo->filename, std::optional<std::string>("IMG.jpg"));
  EXPECT_EQ(photo->file_length, std::optional<std::int64_t>(1234));
  EXPECT_EQ(photo->file_path, std::optional<std::string>("/stage/r/103/IMG.jpg"));
  const auto* voice = find(out, 4);
  EXPECT_EQ(voice->message_type, WaMessageType::Audio);
  EXPECT_EQ(voice->media_type, WaMediaType::Audio);
  const auto* other = find(out, 7);
  EXPECT_EQ(other->message_type, WaMessageType::Text);
  EXPECT_EQ(other->content, std::optional<std::string>(""));
  const auto* link = find(out, 10);
  EXPECT_EQ(link->message_type, WaMessageType::Text);
  EXPECT_EQ(link->media_type, std::nullopt);
  EXPECT_EQ(link->file_path, std::nullopt);  // a preview's thumbnail is not uploaded
  EXPECT_EQ(link->content, std::optional<std::string>("see https://example.com"));
  const auto* captioned = find(out, 11);
  EXPECT_EQ(captioned->content, std::optional<std::string>("a caption"));
  EXPECT_EQ(captioned->message_id, "11");
  EXPECT_EQ(find(out, 1)->message_id, "S1");

  auto per = cap.find("WA transformer per-session breakdown");
  ASSERT_EQ(per.size(), 2u);
  EXPECT_EQ(logging::value_text(*logging::field(per[0], "dropped_video")), "2");
  EXPECT_EQ(logging::value_text(*logging::field(per[0], "null_stanza_kept")), "1");
  EXPECT_EQ(logging::value_text(*logging::field(per[0], "input_msgs")), "11");
  EXPECT_EQ(
      cap.find("WA transformer dropped message as unresolved document (effective_type=8)").size(),
      1u);
  EXPECT_EQ(cap.find("WA transformer dropped media message with no resolved file (would be an "
                     "orphan row with no URL)")
                .size(),
            1u);
}

TEST(WaTransform, MessagesOfUnknownSessionsAreCountedPerSession) {
  Parse p;
  p.session(1, 0, "1@s.whatsapp.net", "A");
  p.message(1, "ok");
  p.message(7, "stray");
  p.message(7, "stray too");
  p.message(9, "stray three");
  logging::Capture cap;
  const auto out = transform(p.r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].messages.size(), 1u);
  const auto warns = cap.find(
      "WA: message(s) reference a session not in the allowlist — SQL contract drift; check "
      "extract_messages JOIN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(logging::value_text(*logging::field(warns[0], "session_id")), "7");
  EXPECT_EQ(logging::value_text(*logging::field(warns[0], "count")), "2");
  const auto done =
      cap.find("WA transform complete — total_msgs/conv_count should equal stats-page tiles");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(done[0], "msgs_dropped_contract_drift")), "3");
}

TEST(WaTransform, SendersAndChatNames) {
  Parse p;
  // Group 10: members with names of every kind. Individual chats name people.
  p.session(1, 0, "4471@s.whatsapp.net", "Ann (chat)");
  p.session(2, 0, "4472@s.whatsapp.net", "");
  p.session(3, 0, "900100@lid", std::nullopt);  // a privacy id mapped to 4473
  p.session(4, 0, "900200@lid", std::nullopt);  // unmapped, with a push name
  p.session(5, 0, "900300@lid", std::nullopt);  // unmapped, no name at all
  p.session(10, 1, "1203-1@g.us", "Team");
  p.session(11, 1, "1203-2@g.us", std::nullopt);
  p.r.lid_map["900100@lid"] = "4473@s.whatsapp.net";
  p.r.push_names = {{"4472@s.whatsapp.net", "bo-push"},
                    {"4473@s.whatsapp.net", "cy-push"},
                    {"900200@lid", "dee-push"},
                    {"4475@s.whatsapp.net", ""}};
  p.r.group_members = {
      {1, 10, "4471@s.whatsapp.net", "Ann Contact", "Ann"},
      {2, 10, "4472@s.whatsapp.net", "QmFzZTY0==", "Bo"},  // blob contact name: first name
      {3, 10, "4476@s.whatsapp.net", "Blob with space =", std::nullopt},
      {4, 10, "900100@lid", std::nullopt, std::nullopt},           // mapped privacy id, no names
      {5, 10, "900300@lid", std::nullopt, std::nullopt},           // unmapped, no names
      {6, 10, "4475@s.whatsapp.net", std::nullopt, std::nullopt},  // empty push name: the number
  };
  struct Case {
    std::int64_t session;
    std::optional<std::int64_t> member;
    std::optional<std::string> from_jid;
    bool from_me;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1, {}, "9999@s.whatsapp.net", false, "Ann (chat)"},  // the partner, whatever from_jid says
      {1, {}, {}, true, "Me"},
      {2, {}, "4472@s.whatsapp.net", false, "bo-push"},  // empty partner: the push name
      {3, {}, "900100@lid", false, "cy-push"},           // through the mapping
      {4, {}, "900200@lid", false, "dee-push"},
      {5, {}, "900300@lid", false, "Unknown"},  // never the privacy id's digits
      {10, 1, "1203-1@g.us", false, "Ann Contact"},
      {10, 2, "1203-1@g.us", false, "Bo"},
      {10, 3, "1203-1@g.us", false, "Blob with space ="},
      {10, 4, "1203-1@g.us", false, "cy-push"},
      {10, 5, "1203-1@g.us", false, "Unknown"},
      {10, 6, "1203-1@g.us", false, "4475"},
      {10, 77, "1203-1@g.us", false, "Unknown"},  // member not found: not the group's digits
      {10, {}, "4471@s.whatsapp.net", false, "Ann (chat)"},
  };
  for (const auto& c : cases) {
    auto& m = p.message(c.session, "hi");
    m.group_member = c.member;
    m.from_jid = c.from_jid;
    m.is_from_me = c.from_me;
  }
  p.message(11, "unnamed group");
  const auto out = transform(p.r);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto* m = find(out, static_cast<std::int64_t>(i + 1));
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->sender, std::optional<std::string>(cases[i].want)) << "case " << i;
    EXPECT_EQ(m->meta->sender_name, cases[i].want) << "case " << i;
    const bool names_member = cases[i].member.has_value();
    EXPECT_EQ(m->meta->group_member_jid.has_value(), names_member) << "case " << i;
  }
  std::map<std::string, std::string> names;
  for (const auto& c : out) names[c.chat_id] = c.name;
  EXPECT_EQ(names["4472@s.whatsapp.net"], "4472");
  EXPECT_EQ(names["900100@lid"], "cy-push");
  EXPECT_EQ(names["900200@lid"], "dee-push");
  EXPECT_EQ(names["900300@lid"], "Unknown");
  EXPECT_EQ(names["1203-2@g.us"], "1203-2");
  EXPECT_EQ(out[5].chat_type, WaChatType::Group);
}

TEST(WaTransform, Mentions) {
  Parse p;
  p.session(1, 0, "447100@s.whatsapp.net", "Ann");
  p.session(2, 0, "900100@lid", "Cy");
  p.r.lid_map["900100@lid"] = "447300@s.whatsapp.net";
  p.r.push_names = {{"447100@s.whatsapp.net", "ann-push"},
                    {"447300@s.whatsapp.net", "cy-push"},
                    {"447400@s.whatsapp.net", "dee-push"}};
  p.r.group_members = {{1, 9, "447400@s.whatsapp.net", "Dee", std::nullopt}};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"hi @447100!", "hi @Ann!"},              // individual chat beats push name
      {"@447400 and @4474", "@Dee and @4474"},  // member name; four digits stay
      {"@447300 @900100", "@Cy @Cy"},           // a privacy id and its number: one person
      {"@99999999 unknown", "@99999999 unknown"},
      {"no mention", "no mention"},
  };
  for (const auto& [text, want] : cases) p.message(1, text);
  const auto out = transform(p.r);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(find(out, static_cast<std::int64_t>(i + 1))->content,
              std::optional<std::string>(cases[i].second));
}

TEST(WaTransform, JsonForm) {
  qm::test::ScopedTz tz("Europe/Berlin");
  Parse p;
  p.session(1, 0, "4471@s.whatsapp.net", "Ann");
  p.message(1, std::nullopt, 1);
  p.media("/stage/r/1/IMG.jpg");
  p.message(1, "plain");
  const auto out = transform(p.r);
  const platform::Json j = to_json(out[0]);
  EXPECT_EQ(platform::dump_json(j["messages"][0]),
            "{\"message_id\":\"S1\",\"sender\":\"Ann\",\"timestamp\":\"2023-11-14T23:13:21+01:00\","
            "\"content\":\"\","
            "\"is_from_me\":false,\"message_type\":\"image\",\"media_type\":\"image\",\"filename\":"
            "\"IMG.jpg\","
            "\"file_length\":1234,\"meta\":{\"sender_name\":\"Ann\",\"group_member_jid\":null,"
            "\"original_message_type\":1},\"z_pk\":1}");
  EXPECT_EQ(platform::dump_json(j["messages"][1]["media_type"]), "null");
  EXPECT_EQ(j["chat_type"], "individual");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chat_id", "name", "chat_type", "messages"}));
}

// A forward run writes each record out as it is made instead of holding the records:
// what it sends and reports must be what the records say.
TEST(WaTransform, WrittenFormMatchesTheRecords) {
  qm::test::ScopedTz tz("Europe/Berlin");
  Parse p;
  p.session(1, 0, "4471@s.whatsapp.net", "Ann");
  p.session(2, 1, "1203-1@g.us", "Team");
  p.session(3, 0, "4473@s.whatsapp.net", "Cy");
  p.message(1, "hello @4473 \xff\xfe");  // a mention, and bytes that are not UTF-8
  p.message(2, "in the group");
  p.message(1, std::nullopt, 1);
  p.media("/stage/r/3/IMG.jpg");
  p.message(3, "   ");  // Cy's only message is dropped: an empty conversation
  p.message(1, std::nullopt, 3);
  p.media("/stage/r/5/PTT.opus");
  p.r.messages.back().stanza_id.reset();
  p.message(1, "later row, earlier pk");
  p.message(2, std::nullopt, 1);
  p.media(std::nullopt);  // not staged: dropped
  // Rows of a chat out of z_pk order (as a list of chats read in parts may leave them).
  std::swap(p.r.messages[0].z_pk, p.r.messages[5].z_pk);

  const auto records = transform(p.r);
  WaParseResult taken = p.r;
  const StoreSlice written = store_slice(taken);
  ASSERT_EQ(written.conversations.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].chat_id);
    EXPECT_EQ(written.conversations[i].json.joined(), platform::dump_json(to_json(records[i])));
    EXPECT_EQ(written.conversations[i].json.size(), written.conversations[i].json.joined().size());
    EXPECT_EQ(written.conversations[i].messages, records[i].messages.size());
    EXPECT_EQ(
        written.conversations[i].head,
        (WaConversationUpload{records[i].chat_id, records[i].name, records[i].chat_type, {}}));
  }
  std::vector<std::int64_t> order;
  for (const auto& m : records[0].messages) order.push_back(m.z_pk);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 3, 5, 6}));
  EXPECT_TRUE(records[2].messages.empty());
  EXPECT_EQ(written.media, wa_upload_service::collect_media_items(records));
  EXPECT_EQ(written.media.size(), 2u);
  EXPECT_EQ(message_batch_payload(written.report, false), message_batch_payload(records, false));
  EXPECT_EQ(written.oldest_message_at, oldest_message_at(records));
  taken = p.r;
  const TransformedSlice held = transform_slice(taken, true);
  EXPECT_EQ(held.conversations, records);
  EXPECT_EQ(written.text_messages, held.text_messages);
  EXPECT_EQ(written.media_count, held.media_count);
  EXPECT_EQ(written.unresolved, held.unresolved);
}

// Chats are mapped side by side: every chat must still get exactly its own records, in
// session order, and the written form's report must list the ids in order while the
// whole slice has at most 1000 and none beyond, however the chats split them.
TEST(WaTransform, ChatsMappedSideBySideKeepTheirOrderAndReport) {
  const std::vector<std::vector<int>> cases = {
      {300, 300, 300},  // 900: listed
      {600, 400},       // exactly 1000: listed
      {600, 401},       // 1001: none listed
      {1, 1000},        // a small chat beside one that fills the list alone
      {1200},
      {40, 3, 0, 700, 9, 250, 1, 1, 60, 17, 5, 2, 30, 0, 8},  // many chats, rows interleaved
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& sizes = cases[n];
    SCOPED_TRACE(::testing::PrintToString(sizes));
    // The first case on this thread alone, as when the system refuses more threads.
    std::optional<platform::ThreadRefusalForTest> no_threads;
    if (n == 0) no_threads.emplace(0);
    Parse p;
    int most = 0;
    for (std::size_t c = 0; c < sizes.size(); ++c) {
      p.session(static_cast<std::int64_t>(c + 1), c % 3 == 2 ? 1 : 0,
                "44" + std::to_string(c) + "@s.whatsapp.net", "Chat " + std::to_string(c));
      most = std::max(most, sizes[c]);
    }
    // Rows dealt round the chats as a phone's store interleaves them; every fifth one
    // blank, so each chat also drops rows.
    for (int row = 0; row < most; ++row)
      for (std::size_t c = 0; c < sizes.size(); ++c)
        if (row < sizes[c])
          p.message(static_cast<std::int64_t>(c + 1),
                    row % 5 == 4 ? std::string(" ") : "m" + std::to_string(row));

    const auto records = transform(p.r);
    std::vector<std::string> chats;
    for (std::size_t c = 0; c < sizes.size(); ++c)
      if (sizes[c] > 0) chats.push_back("44" + std::to_string(c) + "@s.whatsapp.net");
    std::size_t total = 0;
    ASSERT_EQ(records.size(), chats.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].chat_id, chats[i]);
      const int rows = sizes[std::stoul(chats[i].substr(2))];
      EXPECT_EQ(records[i].messages.size(), static_cast<std::size_t>(rows - rows / 5));
      for (std::size_t k = 0; k < records[i].messages.size(); ++k) {
        const auto& m = records[i].messages[k];
        const std::int64_t pk = p.r.messages[static_cast<std::size_t>(m.z_pk - 1)].chat_session;
        EXPECT_EQ(pk, static_cast<std::int64_t>(std::stoul(chats[i].substr(2)) + 1));
        if (k > 0) {
          EXPECT_LT(records[i].messages[k - 1].z_pk, m.z_pk);
        }
      }
      total += records[i].messages.size();
    }

    WaParseResult taken = p.r;
    const StoreSlice written = store_slice(taken);
    const platform::Json report = message_batch_payload(written.report, false);
    EXPECT_EQ(report, message_batch_payload(records, false));
    if (total <= 1000) {
      ASSERT_TRUE(report["messageIds"].is_array());
      EXPECT_EQ(report["messageIds"].size(), total);
    } else {
      EXPECT_TRUE(report["messageIds"].is_null());
    }
    ASSERT_EQ(written.conversations.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(written.conversations[i].json.joined(), platform::dump_json(to_json(records[i])));
  }
}

// The written form is made without a JSON tree: every value a record can hold must come
// out as the tree writes it, odd ones included.
TEST(WaTransform, WrittenFormMatchesTheTreeForOddValues) {
  qm::test::ScopedTz tz("Europe/Berlin");
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("tab\tline\nnul\0end", 16),
      "\x1f\x7f",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "cut \xC3",
      "\xFF\xFE",
  };
  const std::vector<std::string> stamps = {
      "2024-03-31T01:30:00+00:00",  // the hour Berlin's clocks skip
      "2024-10-27T01:30:00.25Z",    // the hour they repeat, with a fraction
      "1677-09-21T00:12:43.145224192Z",
      "not a date",
  };
  constexpr auto lo64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi64 = std::numeric_limits<std::int64_t>::max();
  WaConversationUpload c{"1203-1@g.us", "Team \"A\"", WaChatType::Group, {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    WaMessageUpload m;
    m.message_id = t;
    m.timestamp = stamps[i % stamps.size()];
    m.is_from_me = i % 2 == 0;
    m.z_pk = i % 2 == 0 ? lo64 : hi64;
    if (i % 3 != 0) {
      m.sender = t;
      m.content = t;
      m.meta = WaMessageMeta{t, i % 2 == 0 ? std::optional<std::string>(t) : std::nullopt,
                             i % 2 == 0 ? std::numeric_limits<std::int32_t>::min() : 7};
    }
    if (i % 4 == 1) {
      m.message_type = WaMessageType::Audio;
      m.media_type = WaMediaType::Audio;
      m.filename = t;
      m.file_length = i % 8 == 1 ? lo64 : hi64;
      m.file_path = "/stage/never/sent";
    } else if (i % 4 == 2) {
      m.message_type = WaMessageType::Image;
      m.media_type = WaMediaType::Image;
      m.file_length = 0;
    }
    c.messages.push_back(std::move(m));
  }
  for (const WaConversationUpload& conv :
       {c, WaConversationUpload{"", "", WaChatType::Individual, {}}}) {
    WaConversationJson json(conv);
    for (const auto& m : conv.messages) json.add(m);
    const PieceText written = std::move(json).take();
    EXPECT_EQ(written.joined(), platform::dump_json(to_json(conv)));
    EXPECT_EQ(written.size(), written.joined().size());
  }
}

TEST(WaTransform, PieceTextHoldsWhatWasAppended) {
  const std::size_t mib = std::size_t{1} << 20;
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t pieces;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{5, 7}, 1},
      {{mib - 1, 1, 1}, 2},  // fills a piece exactly, then opens the next
      {{3, 2 * mib, 4}, 3},  // a long text fills the room left, the rest opens a piece
      {{mib / 2, mib / 2 + 1, mib / 2}, 3},
      {{4000, 200}, 2},  // fills the first piece's room, the rest opens the next
      {std::vector<std::size_t>(5000, 300), 10},  // pieces as large as the text so far
  };
  for (const auto& c : cases) {
    PieceText t;
    std::string want;
    char fill = 'a';
    for (std::size_t n : c.sizes) {
      const std::string part(n, fill++);
      t.append(part);
      want += part;
    }
    t.trim();
    EXPECT_EQ(t.size(), want.size());
    EXPECT_TRUE(t.joined() == want);
    EXPECT_EQ(t.pieces().size(), c.pieces);
    // No spare room is kept once trimmed.
    EXPECT_EQ(t.spare(), 0u);
  }
}

}  // namespace
}  // namespace qm::whatsapp::wa_transformer
