#include "picker/cutoffs.h"

#include <gtest/gtest.h>

#include "picker/counts_commands.h"
#include "support/sync_fixture.h"
#include "upload/im_checkpoint_store.h"

namespace qm::picker {
namespace {

using platform::Json;

// 2024-01-01T10:00:00Z and 2024-02-01T00:00:00Z in seconds since 2001-01-01.
constexpr std::int64_t kJan1Ten = 1704103200 - 978307200;
constexpr std::int64_t kFeb1 = 1706745600 - 978307200;

class Cutoffs : public qm::test::SyncFixture {
 protected:
  void answer(const char* endpoint, const Json& checkpoints) {
    service().script(
        endpoint,
        Json::array({{{"status", 200},
                      {"body", {{"checkpoints", checkpoints}, {"ranges", Json::array()}}}}}));
  }
  void fail(const char* endpoint) {
    service().script(endpoint, Json::array({{{"status", 404}, {"body", {{"detail", "gone"}}}}}));
  }
  // The cutoffs, and what the ledger rule was told (-1: not asked).
  std::pair<ChatCutoffs, int> fetch(bool with_ledger = true) {
    int told = -1;
    std::optional<upload::GuidLedger> ledger;
    if (with_ledger) ledger = upload::GuidLedger::open(cache_db(), "someone").value();
    auto c = fetch_chat_cutoffs(*state, ledger ? &*ledger : nullptr,
                                [&](const upload::GuidLedger&, bool has) { told = has ? 1 : 0; });
    return {c, told};
  }
};

TEST_F(Cutoffs, BothStatesBecomePerChatTables) {
  sign_in();
  answer("imessages/sync-state", Json::array({{{"chatId", "a"}, {"lastId", 5}},
                                              {{"chatId", "b"}},
                                              {{"chatId", "a"}, {"lastId", 7}}}));
  answer("whatsapp/sync-state",
         Json::array(
             {{{"chatJid", "x@s.whatsapp.net"}, {"syncedThrough", "2024-01-01T12:00:00+02:00"}},
              {{"chatJid", "y@s.whatsapp.net"}, {"syncedThrough", nullptr}},
              {{"chatJid", "z@s.whatsapp.net"}, {"syncedThrough", "2024-01-01T00:00:00Z"}},
              {{"chatJid", "z@s.whatsapp.net"}, {"syncedThrough", "2024-02-01T00:00:00.9Z"}},
              {{"chatJid", "w@s.whatsapp.net"}, {"syncedThrough", "2024-02-01T00:00:00Z"}},
              {{"chatJid", "w@s.whatsapp.net"}, {"syncedThrough", "2024-01-01T10:00:00Z"}}}));
  auto [c, told] = fetch();
  EXPECT_EQ(c.imessage, (ImessageCutoffs{{"a", 5}, {"a", 7}}));
  // A JID listed twice keeps the checkpoint listed later, older or newer.
  EXPECT_EQ(c.whatsapp, (WhatsappCutoffs{{"x@s.whatsapp.net", kJan1Ten},
                                         {"z@s.whatsapp.net", kFeb1},
                                         {"w@s.whatsapp.net", kJan1Ten}}));
  EXPECT_EQ(told, 1) << "checkpoints without lastId still are state";
}

TEST_F(Cutoffs, AFailedSideHasNoCutoffsAndLeavesTheLedgerAlone) {
  struct Case {
    const char* what;
    bool signed_in, im_ok, wa_ok;
    int told;
  };
  const Case cases[] = {
      {"WhatsApp fails", true, true, false, 0},
      {"iMessage fails", true, false, true, -1},
      {"signed out", false, true, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service().reset();
    {
      std::unique_lock lock(state->session->mu);
      state->session->session.reset();
    }
    if (k.signed_in) sign_in();
    if (k.im_ok) {
      answer("imessages/sync-state", Json::array());
    } else {
      fail("imessages/sync-state");
    }
    if (k.wa_ok) {
      answer("whatsapp/sync-state", Json::array({{{"chatJid", "x@s.whatsapp.net"},
                                                  {"syncedThrough", "2024-02-01T00:00:00Z"}}}));
    } else {
      fail("whatsapp/sync-state");
    }
    auto [c, told] = fetch();
    EXPECT_TRUE(c.imessage.empty());
    EXPECT_EQ(c.whatsapp.size(), k.signed_in && k.wa_ok ? 1u : 0u);
    EXPECT_EQ(told, k.told);
  }
}

TEST(CountFlightKey, AccountAndPathExactlyAsSentTellFlightsApart) {
  const std::string k = count_flight_key("u1", "/b/UDID");
  EXPECT_EQ(k, count_flight_key("u1", "/b/UDID"));
  for (const auto& other :
       {count_flight_key("u2", "/b/UDID"), count_flight_key(std::nullopt, "/b/UDID"),
        count_flight_key("u1", "/b/UDID/"), count_flight_key("u1\n/b", "UDID")})
    EXPECT_NE(other, k);
}

}  // namespace
}  // namespace qm::picker
