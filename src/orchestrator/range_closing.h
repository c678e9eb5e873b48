#pragma once
// After a run has sent a chat's messages for a date window, the service is told that
// the window is complete for that chat (a store request with the chat and no messages,
// range_complete true), and so are the chat's other open windows that the run's window
// covers: each only where the run can show the service holds every message of the chat
// in it. Also: which photos a phone backup could not supply for the Mac's messages.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "parse/contact_resolver.h"
#include "parse/models.h"
#include "platform/cancel.h"
#include "upload/im_checkpoint_store.h"
#include "upload/sync_state.h"
#include "upload/upload_service.h"

namespace qm::orchestrator {

// One of the service's "in_progress" ranges.
struct InProgressRange {
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;
  bool operator==(const InProgressRange&) const = default;
};
// The "in_progress" entries of the service's ranges, in its order.
std::vector<InProgressRange> in_progress_ranges(
    const std::vector<upload::IMessageSyncRangeEntry>& ranges);

struct ClosingGroup {
  std::optional<std::string> target_from;
  std::string target_to;
  std::vector<parse::ConversationUpload> conversations;
};

// The run's window with the closing conversations whose chat `unheld` shows held in it,
// then one group per other open window of those chats that the run's window contains
// and `unheld` shows held, in order of first appearance. A window left out stays open.
std::vector<ClosingGroup> group_closing(const std::vector<parse::ConversationUpload>& closing,
                                        const std::vector<InProgressRange>& in_progress,
                                        const std::optional<std::string>& run_from,
                                        const std::string& run_to,
                                        const upload::UnheldMessages& unheld);

void close_imessage_range(
    const upload::UploadService& uploader, const std::vector<parse::ChatDto>& chats,
    const std::vector<parse::HandleEntry>& handles, const parse::ContactResolver& contacts,
    const std::vector<parse::ConversationUpload>& conversations,
    const std::set<std::string>& chats_to_close, const std::vector<InProgressRange>& in_progress,
    const upload::ImSyncRange& run_range, const upload::UnheldMessages& unheld,
    const platform::CancellationToken& cancel);

// Of `chats`, those `unheld` shows held over the run's window: the chats a run may mark
// complete.
std::vector<std::string> held_chats(const std::vector<std::string>& chats,
                                    const upload::UnheldMessages& unheld,
                                    const upload::ImSyncRange& run_range);

// Whether a filter that drops `m` leaves something unsent: text, or a file `available`
// lists. A message with neither is never sent, so it holds no window open.
bool has_content_to_send(const parse::MessageDto& m,
                         const std::unordered_set<std::int64_t>& available);

// Marks the Mac messages with missing attachments that this backup also holds as seen
// and answers how many of their photos it could not supply either.
std::uint64_t mark_backup_gaps(const upload::GuidLedger* ledger,
                               const std::map<std::string, std::uint64_t>& photo_counts);

}  // namespace qm::orchestrator
