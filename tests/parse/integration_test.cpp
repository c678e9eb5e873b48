// End-to-end reading of generated backups and Mac home folders: the fixture generator
// (tests/standin/gen_backup.py) writes what a correct reader must find beside each
// fixture, and the reader's records are compared with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "parse/attachments.h"
#include "parse/discovery.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"
#include "parse/validation.h"
#include "platform/files.h"
#include "platform/json.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

bool python_available() {
  return qm::test::fixture_generator_available();
}

Json generate(const fs::path& out, const std::string& args) {
  return qm::test::generate_fixture(out, args);
}

std::optional<std::string> opt_str(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

// The reader's records against the generator's account of them.
void compare_parse(const ParseResult& r, const Json& exp) {
  const std::int64_t offset = exp["id_offset"].get<std::int64_t>();
  EXPECT_EQ(r.handles.size(), exp["counts"]["handles"].get<std::size_t>());
  EXPECT_EQ(r.chats.size(), exp["counts"]["chats"].get<std::size_t>());

  std::map<std::int64_t, const MessageDto*> got;
  for (const auto& m : r.messages) got[m.rowid] = &m;
  ASSERT_EQ(r.messages.size(), exp["messages"].size());
  for (const auto& e : exp["messages"]) {
    std::int64_t id = e["id"].get<std::int64_t>();
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << "message " << id << " (" << e["odd"] << ") not read";
    const MessageDto& m = *it->second;
    std::string what = "message " + std::to_string(id) + " " + e["odd"].get<std::string>();
    EXPECT_EQ(m.text, opt_str(e["text"])) << what;
    EXPECT_EQ(m.date.time_since_epoch().count(), e["date"].get<std::int64_t>()) << what;
    EXPECT_EQ(m.is_from_me, e["is_from_me"].get<bool>()) << what;
    EXPECT_EQ(m.handle_id, e["handle_id"].get<std::int64_t>()) << what;
    EXPECT_EQ(m.guid, opt_str(e["guid"])) << what;
    EXPECT_EQ(m.attachment_ids, e["attachment_ids"].get<std::vector<std::int64_t>>()) << what;
    if (!e["chat_id"].is_null()) {
      ASSERT_TRUE(m.chat_id.has_value()) << what;
    } else {
      EXPECT_EQ(m.chat_id, std::nullopt) << what;
    }
  }
  for (const auto& x : exp["excluded_messages"]) {
    EXPECT_EQ(got.count(x["rowid"].get<std::int64_t>() + offset), 0u)
        << "excluded row read: " << x["odd"];
  }

  std::map<std::int64_t, const AttachmentDto*> atts;
  for (const auto& a : r.attachments) atts[a.rowid] = &a;
  std::size_t listed = 0;
  for (const auto& e : exp["attachments"]) {
    std::int64_t id = e["id"].get<std::int64_t>();
    std::string what = "attachment " + std::to_string(id) + " " + e["odd"].get<std::string>();
    if (!e["listed"].get<bool>()) {
      EXPECT_EQ(atts.count(id), 0u) << what;
      continue;
    }
    ++listed;
    auto it = atts.find(id);
    ASSERT_NE(it, atts.end()) << what;
    const AttachmentDto& a = *it->second;
    EXPECT_EQ(a.filename, e["filename"].get<std::string>()) << what;
    EXPECT_EQ(a.relative_path, e["relative_path"].get<std::string>()) << what;
    EXPECT_EQ(a.mime_type, opt_str(e["mime_type"])) << what;
    EXPECT_EQ(a.total_bytes, e["total_bytes"].get<std::int64_t>()) << what;
    EXPECT_EQ(a.source_path.has_value(), e["source_found"].get<bool>()) << what;
  }
  EXPECT_EQ(r.attachments.size(), listed);
}

void compare_uploads(std::vector<AttachmentDto>& attachments, const ParseResult& r,
                     const ContactResolver& contacts, const Json& exp) {
  for (const auto& e : exp["attachments"]) {
    if (!e["listed"].get<bool>()) continue;
    std::int64_t id = e["id"].get<std::int64_t>();
    auto it = std::find_if(attachments.begin(), attachments.end(),
                           [&](const AttachmentDto& a) { return a.rowid == id; });
    ASSERT_NE(it, attachments.end());
    EXPECT_EQ(it->resolved_path.has_value(), e["staged"].get<bool>())
        << "attachment " << id << " " << e["odd"];
  }
  auto convs = transform(r.messages, r.handles, r.chats, attachments, contacts);

  std::map<std::string, std::vector<const Json*>> want;
  for (const auto& e : exp["messages"]) {
    if (!e["upload"]["phantom"].get<bool>())
      want[e["conversation"].get<std::string>()].push_back(&e);
  }
  for (auto& [key, list] : want) {
    std::stable_sort(list.begin(), list.end(), [](const Json* a, const Json* b) {
      return std::make_pair((*a)["date"].get<std::int64_t>(), (*a)["id"].get<std::int64_t>()) <
             std::make_pair((*b)["date"].get<std::int64_t>(), (*b)["id"].get<std::int64_t>());
    });
  }
  std::set<std::string> keys;
  for (const auto& c : convs) {
    keys.insert(c.chat_id);
    const auto& list = want[c.chat_id];
    ASSERT_EQ(c.messages.size(), list.size()) << "conversation " << c.chat_id;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& e = *list[i];
      const MessageUpload& m = c.messages[i];
      std::string what = c.chat_id + " message " + std::to_string(e["id"].get<std::int64_t>());
      EXPECT_EQ(m.message_id, e["id"].get<std::int64_t>()) << what;
      EXPECT_EQ(m.timestamp, e["date_utc"].get<std::string>()) << what;
      EXPECT_EQ(m.content, opt_str(e["upload"]["content"])) << what;
      EXPECT_EQ(m.is_from_me, e["is_from_me"].get<bool>()) << what;
      if (m.is_from_me) {
        EXPECT_EQ(m.sender, "Me") << what;
      } else if (!e["sender_name"].is_null()) {
        EXPECT_EQ(m.sender, e["sender_name"].get<std::string>()) << what;
      } else {
        EXPECT_EQ(m.sender, "handle_" + std::to_string(e["handle_id"].get<std::int64_t>())) << what;
      }
      std::vector<std::pair<std::int64_t, std::string>> got_atts, want_atts;
      for (const auto& a : m.attachments)
        got_atts.emplace_back(a.attachment_id, a.media_type.value_or(""));
      for (const auto& a : e["upload"]["attachments"]) {
        want_atts.emplace_back(a["attachment_id"].get<std::int64_t>(),
                               a["media_type"].get<std::string>());
      }
      EXPECT_EQ(got_atts, want_atts) << what;
    }
  }
  for (const auto& [key, list] : want)
    EXPECT_EQ(keys.count(key), 1u) << "conversation missing: " << key;
}

TEST(ParseIntegration, PhoneBackupsEndToEnd) {
  if (!python_available()) GTEST_SKIP() << "python3 not available";
  struct Case {
    const char* args;
  };
  // Recently Deleted rows stay out (also with the table present and empty); rows only in
  // sms.db-wal are read.
  for (auto c :
       {Case{"--seed 3 --messages 40 --odd-rows"},
        Case{"--seed 11 --messages 60 --odd-rows --schema legacy"}, Case{"--seed 5 --messages 200"},
        Case{"--seed 24 --messages 120 --recently-deleted 5 --attachments 30"},
        Case{"--seed 25 --messages 30 --recently-deleted 0"},
        Case{"--seed 26 --messages 90 --sms-wal"}}) {
    SCOPED_TRACE(c.args);
    qm::test::TempDir dir;
    Json exp = generate(dir.path(), c.args);
    std::string root = exp["paths"]["root"].get<std::string>();
    auto parsed =
        parse_imessages_inner(root, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error().message();
    compare_parse(parsed->result, exp);

    auto staging = RunFolder::create("quillmark_test_staging_");
    ASSERT_TRUE(staging);
    auto attachments = parsed->result.attachments;
    ASSERT_TRUE(materialize_attachments(attachments, staging->path() / "attachments",
                                        platform::CancellationToken(),
                                        parsed->result.attachments_root));
    compare_uploads(attachments, parsed->result, parsed->contacts, exp);

    auto completeness = check_backup_completeness_inner(root);
    ASSERT_TRUE(completeness) << completeness.error().message();
    const Json& ec = exp["backup"]["completeness"];
    EXPECT_EQ(completeness->expected_files, ec["expectedFiles"].get<std::int64_t>());
    EXPECT_EQ(completeness->sample_size, ec["sampleSize"].get<std::int64_t>());
    EXPECT_EQ(completeness->sample_present, ec["samplePresent"].get<std::int64_t>());
    EXPECT_EQ(completeness->complete, ec["complete"].get<bool>());
    EXPECT_EQ(completeness->taken_at, ec["takenAt"].get<std::string>());

    auto found = scan_roots({{dir.path(), 2}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Json::parse(platform::dump_json(to_json(found[0]))), exp["backup"]["discovery"]);
  }
}

TEST(ParseIntegration, MacHomeEndToEnd) {
  if (!python_available()) GTEST_SKIP() << "python3 not available";
  for (const char* args :
       {"--kind mac-home --seed 4 --messages 40 --odd-rows",
        "--kind mac-home --seed 8 --messages 30",
        "--kind mac-home --seed 9 --messages 60 --recently-deleted 4 --sms-wal"}) {
    SCOPED_TRACE(args);
    qm::test::TempDir dir;
    Json exp = generate(dir.path(), args);
    qm::test::ScopedEnv home("HOME", (dir / "home").string());
    auto parsed = parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error().message();
    compare_parse(parsed->result, exp);
    for (const auto& c : parsed->result.chats) EXPECT_LT(c.rowid, kMacIdOffset);
    auto staging = RunFolder::create("quillmark_test_staging_");
    ASSERT_TRUE(staging);
    auto attachments = parsed->result.attachments;
    ASSERT_TRUE(materialize_attachments(attachments, staging->path() / "attachments",
                                        platform::CancellationToken(),
                                        parsed->result.attachments_root));
    compare_uploads(attachments, parsed->result, parsed->contacts, exp);
  }
}

}  // namespace
}  // namespace qm::parse
