#pragma once
// Closing the requested date window on the service once a run's upload went through:
// store requests without messages, one per window, with range_complete true: the run's
// window for every closed chat, then each other window the service still lists as in
// progress for those chats; each only where the run shows the service holds every
// message of the chat in it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "upload/sync_state.h"
#include "whatsapp/models.h"
#include "whatsapp/wa_store_request.h"
#include "whatsapp/wa_sync_state.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::whatsapp {

// A range the service lists as "in_progress".
struct OpenRange {
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;
  bool operator==(const OpenRange&) const = default;
};

// The "in_progress" ranges of a sync state, in the service's order.
std::vector<OpenRange> open_ranges(const WaSyncState& state);

struct ClosingGroup {
  std::optional<std::string> target_from;
  std::string target_to;
  std::vector<WaConversationUpload> conversations;
  bool operator==(const ClosingGroup&) const = default;
};

// The run's window with the closing conversations whose chat `unheld` shows held in it
// first, then one group per other window (in the order first met) with the
// conversations of the chats it belongs to; only windows the run's window contains and
// `unheld` shows held are closed, the others stay open.
std::vector<ClosingGroup> group_closing(const std::vector<WaConversationUpload>& closing,
                                        const std::vector<OpenRange>& ranges,
                                        const std::optional<std::string>& target_from,
                                        const std::string& target_to,
                                        const upload::UnheldMessages& unheld);

// A failed request leaves its window in progress (logged) and the next group is still
// sent; the answer is false when any request failed. Each chat of `closing_set` is named as the
// run's upload names it (from `parsed`'s chats, push names and privacy-id map), so closing never
// renames a chat.
bool close_whatsapp_range(const WaUploadService& client, const WaParseResult& parsed,
                          const std::vector<WaConversationUpload>& conversations,
                          const std::set<std::string>& closing_set,
                          const std::vector<OpenRange>& ranges, const SyncRangeUpload& window,
                          const upload::UnheldMessages& unheld,
                          const platform::CancellationToken& cancel);

}  // namespace qm::whatsapp
