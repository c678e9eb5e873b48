#include "orchestrator/models.h"

#include <gtest/gtest.h>

#include "orchestrator/sync_mode.h"

namespace qm::orchestrator {
namespace {

using platform::Json;

// Parses with the strict reader, as the command bridge does, then reads the selection.
platform::JsonResult<SyncSourceSelection> selection(std::string_view text) {
  auto json = platform::parse_json_strict(text);
  if (!json) return json.release_error();
  return sync_source_selection_from_json(*json);
}

TEST(SyncSourceSelection, ReadsEveryKeyAndRejectsBadOnes) {
  struct Case {
    const char* text;
    const char* error;  // substring of the error, or nullptr when accepted
  };
  const std::vector<Case> cases = {
      {R"({"imessage":true,"whatsapp":false})", nullptr},
      {R"({"imessage":true,"whatsapp":false,"unknown":[1,2]})", nullptr},
      {R"({"whatsapp":false})", "missing field `imessage`"},
      {R"({"imessage":true})", "missing field `whatsapp`"},
      {R"({"imessage":true,"whatsapp":false,"imessage":false})", "duplicate field `imessage`"},
      {R"({"imessage":"yes","whatsapp":false})", "invalid type"},
      {R"({"imessage":null,"whatsapp":false})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"gallery":1})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"gallery":null})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"macMessages":null})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"gallery":true,"gallery":false})",
       "duplicate field `gallery`"},
      {R"({"imessage":true,"whatsapp":false,"imessageChatIds":"a"})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"imessageChatIds":[1]})", "invalid type"},
      {R"({"imessage":true,"whatsapp":false,"fromDate":20240101})", "invalid type"},
      {R"([true,false])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto s = selection(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_NE(s.error().message.find(c.error), std::string::npos)
          << c.text << ": " << s.error().message;
    }
  }
}

TEST(SyncSourceSelection, DefaultsNullsAndEmptyLists) {
  auto minimal = selection(R"({"imessage":true,"whatsapp":false})");
  ASSERT_TRUE(minimal.has_value());
  SyncSourceSelection expected;
  expected.imessage = true;
  EXPECT_EQ(*minimal, expected);  // photos and the Mac off, no filters, no bounds

  auto nulls = selection(
      R"({"imessage":false,"whatsapp":true,"macMessages":true,"imessageChatIds":null,)"
      R"("whatsappChatIds":["a@s.whatsapp.net"],"galleryAssetIds":null,"fromDate":null,"toDate":"2024-05-01T00:00:00Z"})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_FALSE(nulls->gallery);
  EXPECT_TRUE(nulls->mac_messages);
  EXPECT_FALSE(nulls->imessage_chat_ids.has_value());
  EXPECT_EQ(nulls->whatsapp_chat_ids, std::vector<std::string>{"a@s.whatsapp.net"});
  EXPECT_FALSE(nulls->gallery_asset_ids.has_value());
  EXPECT_FALSE(nulls->from_date.has_value());
  EXPECT_EQ(nulls->to_date, "2024-05-01T00:00:00Z");

  auto empty = selection(
      R"({"imessage":true,"whatsapp":false,"gallery":true,"galleryAssetIds":[],"fromDate":"bad"})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->gallery_asset_ids.has_value());  // an empty filter, not an absent one
  EXPECT_TRUE(empty->gallery_asset_ids->empty());
  EXPECT_EQ(empty->from_date, "bad");  // dates are the driver's to check
}

TEST(SyncModeJson, OnlyTheTwoTexts) {
  EXPECT_EQ(sync_mode_from_json(Json("forward")).value(), SyncMode::Forward);
  EXPECT_EQ(sync_mode_from_json(Json("backfill")).value(), SyncMode::Backfill);
  for (const Json& bad : {Json("Forward"), Json(""), Json("full")}) {
    auto m = sync_mode_from_json(bad);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message.find("unknown variant"), std::string::npos);
    EXPECT_NE(m.error().message.find("`forward`, `backfill`"), std::string::npos)
        << m.error().message;
  }
  EXPECT_FALSE(sync_mode_from_json(Json(nullptr)).has_value());
  EXPECT_EQ(to_json(SyncMode::Backfill), Json("backfill"));
  EXPECT_EQ(sync_mode_name(SyncMode::Forward), "Forward");
  EXPECT_EQ(sync_mode_text(SyncMode::Forward), "forward");
}

TEST(SourceResultJson, KeysOrderAndOmissions) {
  struct Case {
    const char* name;
    SourceResult result;
    const char* json;
  };
  SourceResult full;
  full.attempted = true;
  full.success = true;
  full.messages_synced = 10;
  full.media_synced = 4;
  full.chats_synced = 2;
  full.messages_new = 9;
  full.media_new = 3;
  full.media_unresolved = 1;
  full.history_floor_chats = 1;
  full.history_floor = "2019-01-01T00:00:00Z";
  full.photos_not_in_backup = 2;
  full.media_pending_retry = 1;
  full.media_uploaded = 3;
  full.media_duplicate_content = 5;
  full.messages_left_out = 6;
  full.messages_unreadable = 7;
  full.messages_waiting = 8;
  full.media_not_staged = 9;
  full.messages_uploaded = 9;
  full.oldest_message_at = "2018-01-01T00:00:00Z";
  SourceResult server;
  server.attempted = true;
  server.error = "server error";
  server.error_kind = SourceFailureKind::Server;
  SourceResult network = server;
  network.error_kind = SourceFailureKind::Network;
  SourceResult cancelled;
  cancelled.attempted = true;
  cancelled.error = "cancelled";
  SourceResult zero_uploads;
  zero_uploads.media_uploaded = 0;
  zero_uploads.messages_uploaded = 0;
  const std::vector<Case> cases = {
      {"default",
       {},
       R"({"attempted":false,"success":false,"messagesSynced":0,"mediaSynced":0,"chatsSynced":0,"messagesNew":0,)"
       R"("mediaNew":0,"mediaUnresolved":0,"historyFloorChats":0,"mediaPendingRetry":0,"error":null,"errorKind":null})"},
      {"full", full,
       R"({"attempted":true,"success":true,"messagesSynced":10,"mediaSynced":4,"chatsSynced":2,"messagesNew":9,)"
       R"("mediaNew":3,"mediaUnresolved":1,"historyFloorChats":1,"historyFloor":"2019-01-01T00:00:00Z",)"
       R"("photosNotInBackup":2,"mediaPendingRetry":1,"mediaUploaded":3,"mediaDuplicateContent":5,)"
       R"("messagesLeftOut":6,"messagesUnreadable":7,"messagesWaiting":8,"mediaNotStaged":9,)"
       R"("messagesUploaded":9,"oldestMessageAt":"2018-01-01T00:00:00Z","error":null,"errorKind":null})"},
      {"server", server,
       R"({"attempted":true,"success":false,"messagesSynced":0,"mediaSynced":0,"chatsSynced":0,"messagesNew":0,)"
       R"("mediaNew":0,"mediaUnresolved":0,"historyFloorChats":0,"mediaPendingRetry":0,"error":"server error",)"
       R"("errorKind":"server"})"},
      {"network", network,
       R"({"attempted":true,"success":false,"messagesSynced":0,"mediaSynced":0,"chatsSynced":0,"messagesNew":0,)"
       R"("mediaNew":0,"mediaUnresolved":0,"historyFloorChats":0,"mediaPendingRetry":0,"error":"server error",)"
       R"("errorKind":"network"})"},
      {"cancelled", cancelled,
       R"({"attempted":true,"success":false,"messagesSynced":0,"mediaSynced":0,"chatsSynced":0,"messagesNew":0,)"
       R"("mediaNew":0,"mediaUnresolved":0,"historyFloorChats":0,"mediaPendingRetry":0,"error":"cancelled",)"
       R"("errorKind":null})"},
      // Counts that are present but 0 are still written.
      {"zero uploads", zero_uploads,
       R"({"attempted":false,"success":false,"messagesSynced":0,"mediaSynced":0,"chatsSynced":0,"messagesNew":0,)"
       R"("mediaNew":0,"mediaUnresolved":0,"historyFloorChats":0,"mediaPendingRetry":0,"mediaUploaded":0,)"
       R"("messagesUploaded":0,"error":null,"errorKind":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.result).dump(), c.json) << c.name;
}

TEST(SyncSummaryJson, FourKeysInOrderAlwaysPresent) {
  SyncSummary summary;
  summary.of(SyncSource::MacMessages).attempted = true;
  summary.of(SyncSource::Gallery).media_synced = 7;
  const Json j = to_json(summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"imessage", "whatsapp", "gallery", "macMessages"}));
  EXPECT_EQ(j["macMessages"]["attempted"], true);
  EXPECT_EQ(j["imessage"]["attempted"], false);
  EXPECT_EQ(j["gallery"]["mediaSynced"], 7);
  EXPECT_EQ(to_json(SyncSummary{})["whatsapp"], to_json(SourceResult{}));
}

TEST(SourceTexts, EachSourceNamedOnePerPlace) {
  struct Case {
    SyncSource source;
    const char* event;
    const char* log;
    const char* key;
  };
  const std::vector<Case> cases = {
      {SyncSource::Imessage, "imessage", "imessage", "imessage"},
      {SyncSource::MacMessages, "imessage", "mac_messages", "macMessages"},
      {SyncSource::Whatsapp, "whatsapp", "whatsapp", "whatsapp"},
      {SyncSource::Gallery, "gallery", "gallery", "gallery"},
  };
  SyncSourceSelection sel;
  sel.mac_messages = true;
  SyncSummary summary;
  for (const auto& c : cases) {
    EXPECT_EQ(source_event_text(c.source), c.event);
    EXPECT_EQ(source_log_text(c.source), c.log);
    EXPECT_EQ(source_summary_key(c.source), c.key);
    summary.of(c.source).chats_synced = static_cast<std::uint64_t>(c.source) + 1;
    EXPECT_EQ(to_json(summary)[c.key]["chatsSynced"], static_cast<std::uint64_t>(c.source) + 1);
    EXPECT_EQ(sel.selected(c.source), c.source == SyncSource::MacMessages);
  }
}

TEST(OrchestratorEventJson, StagesAndSource) {
  struct Case {
    OrchestratorEvent event;
    const char* json;
  };
  const std::vector<Case> cases = {
      {{OrchestratorStage::Starting, std::nullopt, "Starting sync"},
       R"({"stage":"starting","currentSource":null,"message":"Starting sync"})"},
      {{OrchestratorStage::SourceStarting, SyncSource::MacMessages, "Starting Mac Messages sync"},
       R"({"stage":"source_starting","currentSource":"imessage","message":"Starting Mac Messages sync"})"},
      {{OrchestratorStage::SourceComplete, SyncSource::Whatsapp, "WhatsApp sync complete"},
       R"({"stage":"source_complete","currentSource":"whatsapp","message":"WhatsApp sync complete"})"},
      {{OrchestratorStage::SourceFailed, SyncSource::Gallery, "Gallery sync cancelled"},
       R"({"stage":"source_failed","currentSource":"gallery","message":"Gallery sync cancelled"})"},
      {{OrchestratorStage::AllComplete, std::nullopt, "Sync finished"},
       R"({"stage":"all_complete","currentSource":null,"message":"Sync finished"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.event).dump(), c.json);
}

}  // namespace
}  // namespace qm::orchestrator
