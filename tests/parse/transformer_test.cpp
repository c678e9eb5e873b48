#include "parse/transformer.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {

MessageDto msg(std::int64_t rowid, std::int64_t unix_s, std::optional<std::string> text,
               std::int64_t handle, std::optional<std::int64_t> chat,
               std::vector<std::int64_t> atts = {}, bool from_me = false) {
  MessageDto m;
  m.rowid = rowid;
  m.date = std::chrono::sys_seconds{std::chrono::seconds{unix_s}};
  m.text = std::move(text);
  m.handle_id = handle;
  m.chat_id = chat;
  m.attachment_ids = std::move(atts);
  m.is_from_me = from_me;
  return m;
}

ChatDto chat(std::int64_t rowid, std::string ident, std::optional<std::string> name,
             std::int32_t style, std::vector<std::int64_t> members) {
  return ChatDto{rowid, std::move(ident), std::move(name), style, std::move(members)};
}

AttachmentDto att(std::int64_t rowid, std::string filename, std::optional<std::string> mime,
                  bool staged) {
  AttachmentDto a;
  a.rowid = rowid;
  a.filename = std::move(filename);
  a.mime_type = std::move(mime);
  if (staged) a.resolved_path = "/staged/" + std::to_string(rowid);
  return a;
}

const ConversationUpload* conv(const std::vector<ConversationUpload>& v, const std::string& key) {
  for (const auto& c : v) {
    if (c.chat_id == key) return &c;
  }
  return nullptr;
}

TEST(Transform, ConversationKeys) {
  std::vector<ChatDto> chats{chat(1, "chat-one", std::nullopt, 45, {})};
  std::vector<HandleEntry> handles{{"+15550001111", 7}};
  auto ct = make_chat_table(chats);
  auto ht = make_handle_table(handles);
  struct Case {
    MessageDto m;
    const char* key;
  };
  const Case cases[] = {
      {msg(1, 0, "a", 7, 1), "chat-one"},
      {msg(2, 0, "a", 7, 99), "chat_99"},
      {msg(3, 0, "a", 7, std::nullopt), "+15550001111"},
      {msg(4, 0, "a", 0, std::nullopt), "handle_0"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation_key(c.m, ct, ht), c.key) << c.m.rowid;
}

TEST(Transform, ConversationNames) {
  std::vector<HandleEntry> handles{{"h1", 1}, {"h2", 2}, {"h3", 3}, {"h4", 4}, {"h5", 5}};
  auto ht = make_handle_table(handles);
  auto contacts = ContactResolver::from_pairs(
      {{"h1", "A"}, {"h2", "B"}, {"h3", "C"}, {"h4", "D"}, {"h5", "E"}});
  auto none = ContactResolver::empty();
  MessageDto from_me = msg(1, 0, "x", 3, 1, {}, true);
  MessageDto unknown_handle = msg(2, 0, "x", 42, 1);
  MessageDto from_h4 = msg(3, 0, "x", 4, 1);
  struct Case {
    const char* what;
    std::optional<ChatDto> chat;
    std::vector<const MessageDto*> messages;
    const ContactResolver* contacts;
    const char* want;
  };
  const Case cases[] = {
      {"display name as stored", chat(1, "c", " Fam ", 43, {1}), {}, &contacts, " Fam "},
      {"group of five", chat(1, "c", "", 43, {1, 2, 3, 4, 5}), {}, &contacts, "A, B, C +2 others"},
      {"group with one unknown member",
       chat(1, "c", std::nullopt, 43, {1, 99, 2}),
       {},
       &contacts,
       "A, B"},
      {"group without known members: first received known handle",
       chat(1, "grp", std::nullopt, 43, {98, 99}),
       {&from_me, &unknown_handle, &from_h4},
       &contacts,
       "D"},
      {"group without anything: identifier",
       chat(1, "grp", std::nullopt, 43, {98}),
       {&from_me},
       &contacts,
       "grp"},
      {"one-to-one named by its first member even when all messages are mine",
       chat(1, "c", std::nullopt, 45, {2, 1}),
       {&from_me},
       &contacts,
       "B"},
      {"member without contact: its identifier",
       chat(1, "c", std::nullopt, 45, {2}),
       {},
       &none,
       "h2"},
      {"no chat, no messages", std::nullopt, {}, &contacts, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_conversation_name(c.chat ? &*c.chat : nullptr, c.messages, ht, *c.contacts),
              c.want)
        << c.what;
  }
}

TEST(Transform, AttachmentAllowlist) {
  struct Case {
    std::optional<std::string> mime;
    const char* filename;
    bool allowed;
    const char* media;
  };
  const Case cases[] = {
      {"IMAGE/JPEG", "attachment_5", true, "image"},
      {"video/mp4", "clip.mp4", false, "video"},
      {std::nullopt, "voice.CAF", true, "document"},
      {std::nullopt, "weird.", false, "document"},
      {"image/gif", "anim.gif", false, "image"},
      {"image/tiff", "scan.tiff", false, "image"},
      {"audio/mp4; codecs=aac", "noext", false, "audio"},
      {"audio/x-m4a", "noext", true, "audio"},
      {"application/pdf", "photo.HEIC", true, "document"},  // the extension decides first
      {"", "a.dir/noext", false, "document"},
      {std::nullopt, "folder.png/file", false, "document"},
      {std::nullopt, "x.webm", true, "document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_imessage_attachment(c.mime, c.filename), c.allowed) << c.filename;
    EXPECT_EQ(media_type_for(c.mime), c.media) << c.filename;
  }
}

TEST(Transform, EffectivelyEmptyContent) {
  struct Case {
    std::optional<std::string> text;
    bool empty;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {" \t\n\xEF\xBF\xBC\xE3\x80\x80\xC2\x85", true},
      {"\xEF\xBF\xBC x", false},
      {"\xE2\x80\x8B", false},  // zero-width space is not White_Space
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_content_effectively_empty(c.text), c.empty) << c.text.value_or("<none>");
}

TEST(Transform, BuildsConversations) {
  std::vector<HandleEntry> handles{{"+15550001111", 1}, {"bob@x.org", 2}};
  std::vector<ChatDto> chats{chat(10, "shared-id", std::nullopt, 45, {1}),
                             chat(11, "shared-id", "Other", 43, {2}),
                             chat(12, "group", "Team", 43, {1, 2})};
  std::vector<AttachmentDto> atts{att(100, "IMG_1.HEIC", "image/heic", true),
                                  att(101, "clip.mov", "video/quicktime", true),
                                  att(102, "IMG_2.JPG", "image/jpeg", false)};
  std::vector<MessageDto> messages{
      msg(1, 2000, "second", 1, 10),
      msg(2, 1000, "first", 1, 11),
      msg(3, 2000, "tie after 1", 1, 10),
      msg(4, 500, "\xEF\xBF\xBC", 0, 12, {101}, true),  // only a video: phantom
      msg(5, 600, " \xEF\xBF\xBC word ", 2, 12),        // content is the word
      msg(6, 700, std::nullopt, 2, 12, {100}),          // photo, no content
      msg(7, 800, "\xEF\xBF\xBC", 2, 12, {102, 555}),   // unresolved + missing: phantom
      msg(8, 900, "no chat", 9, std::nullopt),
  };
  auto contacts = ContactResolver::from_pairs({{"+15550001111", "Ann"}});
  logging::Capture cap;
  auto out = transform(messages, handles, chats, atts, contacts);
  ASSERT_EQ(out.size(), 3u);

  const auto* shared = conv(out, "shared-id");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->chat_type,
            ChatType::Individual);  // typed after chat 10, whose message came first
  EXPECT_EQ(shared->name, "Ann");
  std::vector<std::int64_t> order;
  for (const auto& m : shared->messages) order.push_back(m.message_id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_EQ(shared->messages[0].timestamp, "1970-01-01T00:16:40+00:00");
  EXPECT_EQ(shared->messages[0].sender, "Ann");

  const auto* group = conv(out, "group");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->chat_type, ChatType::Group);
  EXPECT_EQ(group->name, "Team");
  ASSERT_EQ(group->messages.size(), 2u);
  EXPECT_EQ(group->messages[0].message_id, 5);
  EXPECT_EQ(group->messages[0].content, "word");
  EXPECT_EQ(group->messages[0].sender, "bob@x.org");
  EXPECT_EQ(group->messages[1].message_id, 6);
  EXPECT_EQ(group->messages[1].content, std::nullopt);
  ASSERT_EQ(group->messages[1].attachments.size(), 1u);
  EXPECT_EQ(group->messages[1].attachments[0],
            (MessageAttachmentUpload{100, "image", std::nullopt, std::nullopt}));

  const auto* lone = conv(out, "handle_9");
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->messages[0].sender, "handle_9");
  EXPECT_EQ(lone->name, "Unknown");

  EXPECT_EQ(
      cap.find("iMessage transform: attachment dropped — MIME/extension not in allowlist").size(),
      1u);
  auto summary = cap.find(
      "iMessage transform: dropped attachment refs whose file isn't in the backup (typically "
      "Messages in iCloud) and "
      "messages left empty by that; per-ref detail at debug");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(summary[0], "refs_missing_from_map")), "1");
  EXPECT_EQ(logging::value_text(*logging::field(summary[0], "refs_unresolved")), "1");
  EXPECT_EQ(logging::value_text(*logging::field(summary[0], "phantom_rows_dropped")), "2");
}

TEST(Transform, ConsumingFormGivesTheSameConversations) {
  std::vector<HandleEntry> handles{{"+15550001111", 1}, {"bob@x.org", 2}};
  std::vector<ChatDto> chats{chat(10, "shared-id", std::nullopt, 45, {1}),
                             chat(11, "shared-id", std::nullopt, 45, {1}),
                             chat(12, "group", std::nullopt, 43, {1, 2})};
  std::vector<AttachmentDto> atts{att(100, "IMG_1.HEIC", "image/heic", true)};
  // Texts clean, to be trimmed, with U+FFFC, empty; handles known and not; chats sharing a key.
  std::vector<MessageDto> messages{
      msg(1, 2000, "a text long enough to live on the heap", 1, 10),
      msg(2, 1000, "  padded both ends\u00A0", 2, 11),
      msg(3, 3000,
          "\xEF\xBF\xBC"
          "caption \xEF\xBF\xBC",
          2, 12, {100}),
      msg(4, 900, " ", 2, 12),
      msg(5, 800, "mine", 0, 12, {}, true),
      msg(6, 700, "x", 7, std::nullopt),
      msg(7, 600, "y", 1, std::nullopt),
  };
  auto contacts = ContactResolver::from_pairs({{"+15550001111", "Ann"}});
  const auto whole = transform(messages, handles, chats, atts, contacts);
  std::vector<ConversationUpload> each;
  transform_each(std::vector<MessageDto>(messages), handles, chats, atts, contacts,
                 [&](ConversationUpload&& c) { each.push_back(std::move(c)); });
  EXPECT_EQ(each, whole);
  ASSERT_EQ(whole.size(), 4u);  // "shared-id", "group", "handle_7", "+15550001111"
  EXPECT_EQ(conv(whole, "shared-id")->messages[0].content, "padded both ends");
  EXPECT_EQ(conv(whole, "group")->messages.back().content, "caption");
}

TEST(Transform, ConversationWithEveryMessageDroppedStays) {
  std::vector<MessageDto> messages{msg(1, 0, " ", 0, 5)};
  auto out = transform(messages, {}, {}, {}, ContactResolver::empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chat_id, "chat_5");
  EXPECT_TRUE(out[0].messages.empty());
  EXPECT_EQ(platform::dump_json(to_json(out[0])),
            R"({"chat_id":"chat_5","name":"Unknown","chat_type":"individual","messages":[]})");

  logging::Capture cap;
  EXPECT_TRUE(transform({}, {}, {}, {}, ContactResolver::empty()).empty());
  EXPECT_TRUE(cap.records().empty());
}

TEST(Transform, UploadRecordJson) {
  qm::test::ScopedTz tz("Europe/Berlin");
  MessageUpload m{
      42,
      "Me",
      "2024-06-01T10:00:00+00:00",
      std::nullopt,
      true,
      {MessageAttachmentUpload{7, "image", std::nullopt, std::nullopt},
       MessageAttachmentUpload{8, "audio", 52.5, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_EQ(
      platform::dump_json(to_json(m)),
      R"({"message_id":42,"sender":"Me","timestamp":"2024-06-01T12:00:00+02:00","content":null,"is_from_me":true,)"
      R"("attachments":[{"attachment_id":7,"media_type":"image","latitude":null,"longitude":null},)"
      R"({"attachment_id":8,"media_type":"audio","latitude":52.5,"longitude":null}]})");
  ConversationUpload c{"grp", "Team", ChatType::Group, {}};
  EXPECT_EQ(platform::dump_json(to_json(c)),
            R"({"chat_id":"grp","name":"Team","chat_type":"group","messages":[]})");
  EXPECT_EQ(platform::dump_json(to_json(ChatMember{std::nullopt, "+1555"})),
            R"({"name":null,"identifier":"+1555"})");
}

// The store body's direct writer against the tree it replaces: every text that needs
// escaping or repair, numbers at their limits, and absent values.
TEST(Transform, ConversationTextIsTheTreesText) {
  qm::test::ScopedTz tz("Europe/Berlin");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string texts[] = {
      "",
      "plain words",
      "quote \" and backslash \\ and slash /",
      std::string("tab\tline\nreturn\rbell\x07nul\0end", 28),  // with a NUL inside
      "\x1f\x7f",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xEF\xBF\xBC",
      "cut \xC3",                 // a truncated sequence
      "\xC0\xAF overlong",        // an overlong slash
      "\xED\xA0\x80 surrogate",   // UTF-16 surrogate half
      "\xF4\x90\x80\x80 beyond",  // past U+10FFFF
      "\xFF\xFE",
  };
  std::vector<ConversationUpload> convs;
  for (const std::string& t : texts) {
    ConversationUpload c{t, t, ChatType::Group, {}};
    c.messages.push_back(MessageUpload{
        std::numeric_limits<std::int64_t>::max(), t, "2024-03-31T01:30:00+00:00", t, false, {}});
    c.messages.push_back(MessageUpload{
        -1,
        "+44 7700 900123",
        "not a date",
        std::nullopt,
        true,
        {MessageAttachmentUpload{std::numeric_limits<std::int64_t>::min(), t, 0.1, -33.3},
         MessageAttachmentUpload{0, std::nullopt, nan, inf},
         MessageAttachmentUpload{1, "image", 1e300, 52.0}}});
    convs.push_back(std::move(c));
  }
  convs.push_back(ConversationUpload{"empty", "Nobody", ChatType::Individual, {}});
  for (const auto& c : convs)
    EXPECT_EQ(to_json_text(c), platform::dump_json(to_json(c)))
        << testing::PrintToString(c.chat_id);
}

TEST(Transform, LocalWallClockTimestamps) {
  {
    qm::test::ScopedTz tz("Etc/GMT-2");  // UTC+02:00 all year
    struct Case {
      const char* in;
      const char* out;
    };
    const Case cases[] = {
        {"2024-06-01T10:00:00+00:00", "2024-06-01T12:00:00+02:00"},
        {"2024-06-01T10:00:00.5Z", "2024-06-01T12:00:00.500+02:00"},
        {"2024-06-01T13:00:00+03:00", "2024-06-01T12:00:00+02:00"},
        {"not a date", "not a date"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ser_local_wall_clock(c.in), c.out) << c.in;
  }
  qm::test::ScopedTz tz("America/New_York");
  EXPECT_EQ(ser_local_wall_clock("2024-01-15T12:00:00+00:00"), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(ser_local_wall_clock("2024-07-15T12:00:00+00:00"), "2024-07-15T08:00:00-04:00");
}

}  // namespace
}  // namespace qm::parse
