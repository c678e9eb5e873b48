#pragma once
// The iMessage client of the service: one value per sync run (or per request of the
// source picker and the server sync-state view) holding the base URL, the shared HTTP
// client, the token source and the upload meter. Calls block the calling thread; the
// attachment upload runs its batches on threads of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "upload/attachment_upload.h"
#include "upload/channel.h"
#include "upload/message_store.h"
#include "upload/retry.h"
#include "upload/service_call.h"
#include "upload/store_split.h"
#include "upload/sync_state.h"
#include "upload/throughput.h"
#include "upload/token_source.h"

namespace qm::upload {

// A message the service refused as too large (HTTP 413) even when sent alone: left out
// of the store. Indexes into the caller's conversations and that one's messages.
struct RefusedMessage {
  std::size_t conversation = 0;
  std::size_t message = 0;
  bool operator==(const RefusedMessage&) const = default;
};

class UploadService {
 public:
  // Every trailing "/" of `api_base` is dropped; the meter starts at zero.
  UploadService(
      std::shared_ptr<platform::HttpClient> http, std::string api_base,
      std::shared_ptr<TokenSource> tokens,
      std::shared_ptr<platform::Clock> clock = platform::system_clock(),
      std::shared_ptr<platform::Jitter> jitter = std::make_shared<platform::RandomJitter>());

  const std::string& base_url() const { return base_url_; }
  // Base URL + `path` (which begins with "/").
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  const std::shared_ptr<UploadMeter>& meter() const { return meter_; }
  const std::shared_ptr<platform::HttpClient>& http() const { return http_; }
  const std::shared_ptr<TokenSource>& tokens() const { return tokens_; }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }
  // How many message store attempts left without an answer (the connection dropped or
  // timed out, the run was cancelled mid-request): the service may hold what they
  // carried. Shared by the copies of this service.
  std::uint64_t unanswered_stores() const { return unanswered_stores_->load(); }

  // "Auth"/"auth.unspecified", "ensure_valid_token: " + the accounts error's text.
  Result<std::string> current_token() const;
  // "Auth"/"auth.unspecified", "refresh_locked: " + the accounts error's text.
  Result<std::string> force_refresh_token(const std::string& rejected) const;

  // Runs `attempt` under the shared retry policy with the iMessage texts.
  template <class T>
  Result<T> retry(const std::function<Result<T>()>& attempt,
                  Sender<RetryTick>* retry_channel = nullptr) const {
    return call_.retry<T>(attempt, kIMessageRetryTexts, retry_channel);
  }
  const ServiceCall& call() const { return call_; }

  // GET "imessages/sync-state".
  Result<IMessageSyncState> get_sync_state() const;
  // POST "imessages/chats/<chat id>/sync-complete".
  Result<void> mark_chat_sync_complete(const std::string& chat_id) const;
  // `mark_chat_sync_complete` for each chat, one after the other in list order; the
  // failures come back with their chat ids, in the same order.
  std::vector<std::pair<std::string, AppError>> mark_chats_sync_complete(
      const std::vector<std::string>& chat_ids) const;
  // POST "imessages/sync_complete" {"source":"imessages","is_complete":true}: the end of
  // a complete backfill.
  Result<void> signal_sync_complete() const;

  // POST "imessages/store" in chunks of at most 100 MiB, one after the other, each
  // under the retry policy; stops at the first chunk that finally fails. Cancellation
  // is honoured between chunks. `on_chunk` gets the conversations of each stored chunk.
  // A chunk the service refuses as too large (413) is sent again halved, down to single
  // conversations and then to parts of one conversation (`on_part` gets each stored
  // part) and single messages; a message refused alone is left out (noted in
  // `refused`) and the rest go on.
  template <class Conv>
  Result<void> upload_messages(const std::vector<Conv>& conversations, std::uint64_t total,
                               const ImSyncRange& range, const platform::CancellationToken& cancel,
                               Sender<UploadProgress>* progress = nullptr,
                               Sender<RetryTick>* retry_channel = nullptr,
                               const std::function<void(std::span<const Conv>)>& on_chunk = {},
                               const std::function<void(const Conv&)>& on_part = {},
                               std::vector<RefusedMessage>* refused = nullptr) const {
    const ConversationSource src = conversation_source(conversations);
    std::function<void(std::size_t, std::size_t)> cb;
    if (on_chunk)
      cb = [&](std::size_t s, std::size_t e) {
        on_chunk(std::span<const Conv>(conversations.data() + s, e - s));
      };
    std::function<void(std::size_t, std::size_t, std::size_t)> part_cb;
    if (on_part)
      part_cb = [&](std::size_t i, std::size_t b, std::size_t e) {
        on_part(conversation_part(conversations[i], b, e));
      };
    return upload_conversations(src, total, range, cancel, progress, retry_channel, cb, part_cb,
                                refused);
  }
  Result<void> upload_conversations(
      const ConversationSource& src, std::uint64_t total, const ImSyncRange& range,
      const platform::CancellationToken& cancel, Sender<UploadProgress>* progress,
      Sender<RetryTick>* retry_channel,
      const std::function<void(std::size_t, std::size_t)>& on_chunk,
      const std::function<void(std::size_t, std::size_t, std::size_t)>& on_part = {},
      std::vector<RefusedMessage>* refused = nullptr) const;
  // Sends one attachment step (see attachment_upload.h); returns the attachments that
  // failed.
  std::vector<AttachmentKey> upload_attachments(AttachmentUploadRequest req,
                                                AttachmentRetryQueue& store,
                                                const RetryStaging& staging) const;

  // One POST of one chunk (one attempt), its body read from `body`'s pieces.
  Result<std::monostate> post_messages_chunk(const std::string& url,
                                             const platform::PieceText& body) const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> unanswered_stores_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<platform::HttpClient> http_;
  std::string base_url_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<platform::Clock> clock_;
  ServiceCall call_;
  std::shared_ptr<UploadMeter> meter_;
};

// Percent-encodes one URL path segment: letters, digits and the characters allowed in
// a segment stay, "/", "?", "#", "%", space, controls and non-ASCII bytes are escaped,
// and a segment of dots only has its dots escaped so it cannot climb the path.
std::string encode_path_segment(std::string_view s);
// application/x-www-form-urlencoded pairs joined by "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
using platform::first_chars;

}  // namespace qm::upload
