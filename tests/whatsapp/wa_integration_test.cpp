// End to end on generated backups: the fixture generator writes a real-schema
// ChatStorage.sqlite with its media and, beside it, what a correct reader finds and
// what a correct transformer makes of it; the reader, the staging and the transformer
// are compared with that account.
#include <gtest/gtest.h>

#include <map>

#include "support/test_env.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_transformer.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<std::string> opt_str(const Json& j) {
  return j.is_null() ? std::nullopt : std::optional<std::string>(j.get<std::string>());
}

void compare_parse(const WaParseResult& r, const Json& w, const std::string& what) {
  std::map<std::int64_t, const WaMessageDto*> got;
  for (const auto& m : r.messages) got[m.z_pk] = &m;
  ASSERT_EQ(r.messages.size(), w["counts"]["messages"].get<std::size_t>()) << what;
  for (const auto& e : w["messages"]) {
    const auto pk = e["z_pk"].get<std::int64_t>();
    ASSERT_TRUE(got.count(pk)) << what << ": message " << pk << " " << e["odd"];
    const WaMessageDto& m = *got[pk];
    const std::string label = what + ": message " + std::to_string(pk) + " " + e["odd"].dump();
    EXPECT_EQ(m.text, opt_str(e["text"])) << label;
    EXPECT_EQ(m.stanza_id, opt_str(e["stanza_id"])) << label;
    EXPECT_EQ(m.is_from_me, e["is_from_me"].get<bool>()) << label;
    EXPECT_EQ(m.chat_session, e["chat_session"].get<std::int64_t>()) << label;
    EXPECT_EQ(m.date_inferred, e["date"].is_null()) << label;
    const std::int64_t want = e["effective_date"].is_null()
                                  ? platform::kAppleEpochUnixSeconds
                                  : e["effective_date"].get<std::int64_t>();
    EXPECT_EQ(platform::unix_seconds(m.date), want) << label;
  }
  std::map<std::int64_t, const WaMediaItemDto*> items;
  for (const auto& i : r.media_items) items[i.z_pk] = &i;
  std::size_t mapped = 0;
  for (const auto& e : w["media_items"]) {
    const auto pk = e["z_pk"].get<std::int64_t>();
    if (!e["row_maps"].get<bool>()) {
      EXPECT_EQ(items.count(pk), 0u) << what << ": media row " << pk << " should be dropped";
      continue;
    }
    ++mapped;
    ASSERT_TRUE(items.count(pk)) << what << ": media " << pk;
    EXPECT_EQ(items[pk]->backup_file.has_value(), e["resolved"].get<bool>())
        << what << ": media " << pk;
    EXPECT_EQ(items[pk]->title, opt_str(e["title"])) << what << ": media " << pk;
    EXPECT_EQ(items[pk]->file_size, e["file_size"].get<std::int64_t>());
  }
  EXPECT_EQ(r.media_items.size(), mapped) << what;
  EXPECT_EQ(r.sessions.size(), w["sessions"].size()) << what;
  std::map<std::string, std::string> want_lids;
  for (auto it = w["lid_map"].begin(); it != w["lid_map"].end(); ++it)
    want_lids[it.key()] = it.value();
  const std::map<std::string, std::string> got_lids(r.lid_map.begin(), r.lid_map.end());
  EXPECT_EQ(got_lids, want_lids) << what;
}

void compare_upload(const std::vector<WaConversationUpload>& out, const Json& upload,
                    const std::string& what) {
  ASSERT_EQ(out.size(), upload.size()) << what;
  for (std::size_t c = 0; c < out.size(); ++c) {
    const auto& got = out[c];
    const auto& want = upload[c];
    const std::string chat = what + ": chat " + want["chat_id"].get<std::string>();
    EXPECT_EQ(got.chat_id, want["chat_id"].get<std::string>()) << chat;
    EXPECT_EQ(got.name, want["name"].get<std::string>()) << chat;
    EXPECT_EQ(wire_name(got.chat_type), want["chat_type"].get<std::string>()) << chat;
    ASSERT_EQ(got.messages.size(), want["messages"].size()) << chat;
    for (std::size_t i = 0; i < got.messages.size(); ++i) {
      const auto& m = got.messages[i];
      const auto& e = want["messages"][i];
      const std::string label = chat + " message " + e["z_pk"].dump() + " " + e["odd"].dump();
      EXPECT_EQ(m.z_pk, e["z_pk"].get<std::int64_t>()) << label;
      EXPECT_EQ(m.message_id, e["message_id"].get<std::string>()) << label;
      EXPECT_EQ(m.sender, opt_str(e["sender"])) << label;
      EXPECT_EQ(m.content, opt_str(e["content"])) << label;
      EXPECT_EQ(m.is_from_me, e["is_from_me"].get<bool>()) << label;
      EXPECT_EQ(wire_name(m.message_type), e["message_type"].get<std::string>()) << label;
      EXPECT_EQ(m.media_type ? std::optional<std::string>(wire_name(*m.media_type)) : std::nullopt,
                opt_str(e["media_type"]))
          << label;
      EXPECT_EQ(m.filename, opt_str(e["filename"])) << label;
      const std::optional<std::int64_t> length =
          e["file_length"].is_null()
              ? std::nullopt
              : std::optional<std::int64_t>(e["file_length"].get<std::int64_t>());
      EXPECT_EQ(m.file_length, length) << label;
      EXPECT_EQ(m.file_path.has_value(), !e["filename"].is_null()) << label;
      const std::int64_t when = e["timestamp"].is_null() ? platform::kAppleEpochUnixSeconds
                                                         : e["timestamp"].get<std::int64_t>();
      auto t = platform::parse_rfc3339(m.timestamp);
      ASSERT_TRUE(t.has_value()) << label << " " << m.timestamp;
      EXPECT_EQ(platform::unix_seconds(*t), when) << label;
      ASSERT_TRUE(m.meta.has_value()) << label;
      EXPECT_EQ(Json::parse(platform::dump_json(to_json(*m.meta))), e["meta"]) << label;
    }
  }
}

TEST(WaGeneratedBackups, ReaderAndTransformerMatchTheGenerator) {
  if (!qm::test::fixture_generator_available()) GTEST_SKIP() << "python3 with sqlite3 is needed";
  const std::vector<std::string> variants = {
      "--seed 21 --messages 120 --odd-rows",
      "--seed 22 --messages 40 --odd-rows --edge-dates --wa-wal --wa-messages 400 --wa-chats 24 "
      "--wa-media 90",
      "--seed 23 --messages 200 --wa-schema no-title",
      "--seed 24 --messages 200 --odd-rows --wa-schema no-push-names",
  };
  for (const auto& args : variants) {
    SCOPED_TRACE(args);
    qm::test::TempDir dir;
    const Json exp = qm::test::generate_fixture(dir.path(), "--with-whatsapp " + args);
    const Json& w = exp["whatsapp"];
    ASSERT_TRUE(w.is_object());
    ASSERT_TRUE(w["upload"].is_array());
    const std::string root = exp["paths"]["root"].get<std::string>();

    auto copy = wa_parser::copy_chat_storage(root);
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    ASSERT_TRUE(copy->has_value());
    WaParseArgs a;
    a.backup_root = root;
    auto parsed = wa_parser::parse_copy(std::move(**copy), a);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    compare_parse(*parsed, w, args);

    platform::CancellationToken token;
    auto staged =
        wa_parser::stage_media(std::move(parsed->media_items), dir / "quillmark_wa_media", token);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    parsed->media_items = std::move(*staged);
    const auto records = wa_transformer::transform(*parsed);
    compare_upload(records, w["upload"], args);
    // The runs' transform takes the rows' texts instead of copying them: same records.
    EXPECT_EQ(wa_transformer::transform_taking_texts(*parsed), records) << args;
  }
}

TEST(WaGeneratedBackups, SelectedChatsReadOnlyTheirMessages) {
  if (!qm::test::fixture_generator_available()) GTEST_SKIP() << "python3 with sqlite3 is needed";
  qm::test::TempDir dir;
  const Json exp =
      qm::test::generate_fixture(dir.path(), "--with-whatsapp --seed 31 --messages 160");
  const Json& w = exp["whatsapp"];
  const std::string root = exp["paths"]["root"].get<std::string>();
  // Every other chat.
  std::vector<std::string> jids;
  std::map<std::int64_t, bool> chosen;
  for (std::size_t i = 0; i < w["sessions"].size(); ++i) {
    const auto& s = w["sessions"][i];
    chosen[s["z_pk"].get<std::int64_t>()] = i % 2 == 0;
    if (i % 2 == 0) jids.push_back(s["contact_jid"].get<std::string>());
  }
  std::size_t want = 0;
  for (const auto& m : w["messages"]) want += chosen[m["chat_session"].get<std::int64_t>()] ? 1 : 0;
  auto copy = wa_parser::copy_chat_storage(root);
  ASSERT_TRUE(copy.has_value() && copy->has_value());
  WaParseArgs a;
  a.backup_root = root;
  a.selected_jids = jids;
  auto r = wa_parser::parse_copy(std::move(**copy), a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->messages.size(), want);
  for (const auto& m : r->messages) EXPECT_TRUE(chosen[m.chat_session]);
  for (const auto& i : r->media_items) EXPECT_FALSE(i.local_path->empty());
}

}  // namespace
}  // namespace qm::whatsapp
