#include "picker/cutoffs.h"

#include <thread>

#include "logging/log.h"
#include "platform/time.h"
#include "state/app_state.h"
#include "upload/im_checkpoint_store.h"
#include "upload/token_source.h"
#include "upload/upload_service.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::picker {

ChatCutoffs fetch_chat_cutoffs(state::AppState& st, const upload::GuidLedger* ledger,
                               const LedgerClear& clear) {
  auto tokens = std::make_shared<upload::AuthTokenSource>(st.auth, st.session);
  const upload::UploadService im(st.http, st.auth->api_base(), tokens);
  const whatsapp::WaUploadService wa(st.http, st.auth->api_base(), tokens);

  // The two requests overlap: the counts wait for the slower one, not for both.
  std::optional<Result<whatsapp::WaSyncState>> wa_state;
  std::thread wa_fetch([&] {
    try {
      wa_state.emplace(wa.get_sync_state());
    } catch (const std::exception& e) {
      wa_state.emplace(AppError::internal(std::string("WA sync-state: ") + e.what()));
    }
  });
  Result<upload::IMessageSyncState> im_state =
      AppError::internal("iMessage sync-state not fetched");
  try {
    im_state = im.get_sync_state();
  } catch (...) {
    wa_fetch.join();
    throw;
  }
  wa_fetch.join();

  ChatCutoffs out;
  if (!im_state) {
    logging::warn("picker",
                  "per-chat counts: iMessage sync-state fetch failed — treating every chat as "
                  "never-synced",
                  {{"error", logging::display(im_state.error().fmt())}});
  } else {
    if (ledger != nullptr && clear) clear(*ledger, !im_state->checkpoints.empty());
    for (const auto& c : im_state->checkpoints)
      if (c.last_id) out.imessage.emplace_back(c.chat_id, *c.last_id);
  }
  if (!*wa_state) {
    logging::warn("picker",
                  "per-chat counts: WhatsApp sync-state fetch failed — treating every chat as "
                  "never-synced",
                  {{"error", logging::display(wa_state->error().fmt())}});
  } else {
    for (const auto& [jid, through] : whatsapp::synced_through_by_chat(**wa_state))
      out.whatsapp.emplace(jid, platform::utc_to_apple_seconds(through));
  }
  return out;
}

}  // namespace qm::picker
