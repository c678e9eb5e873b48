#pragma once
// What a store upload does with a body the service refused as too large (HTTP 413): it
// sends the same conversations again in smaller bodies, down to single messages, and
// leaves out a message the service refuses even alone. Shared by the iMessage and the
// WhatsApp store, which differ only in how they write and post a body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "error/app_error.h"

namespace qm::upload {

// The service's answer to a body above its limit.
bool refused_as_too_large(const AppError& e);

// One store upload seen through what the splitting needs of it. Indexes are the
// caller's: conversations [start, end), and messages [begin, end) of one conversation.
struct StoreSplit {
  std::function<std::uint64_t(std::size_t)> message_count;
  // One POST (with its retries) of conversations [start, end), whole.
  std::function<Result<std::monostate>(std::size_t, std::size_t)> post_conversations;
  // One POST of conversation `c` with only its messages [begin, end).
  std::function<Result<std::monostate>(std::size_t, std::size_t, std::size_t)> post_part;
  // Called once the service stored what the matching post sent.
  std::function<void(std::size_t, std::size_t)> stored_conversations;
  std::function<void(std::size_t, std::size_t, std::size_t)> stored_part;
  // Message `m` of conversation `c`, refused even alone: not stored.
  std::function<void(std::size_t, std::size_t)> left_out;
  // Checked before every post (cancellation).
  std::function<Result<void>()> before_post;
};

// Sends conversations [start, end), which the service just refused as too large
// (`refusal`), in halves: several conversations split between them, a lone one into
// halves of its messages, down to single messages; a message refused alone is left out
// and the rest go on. No body is posted again unchanged: a lone conversation goes on as
// halves of its messages, and a lone message refused is left out at once. A failure
// other than a refusal as too large ends the call with that failure; a lone
// conversation without messages (or a store without parts) ends it with `refusal`.
Result<void> send_refused_in_parts(const StoreSplit& s, std::size_t start, std::size_t end,
                                   AppError refusal);

}  // namespace qm::upload
