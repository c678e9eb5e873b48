#include "upload/upload_service.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "error/network.h"
#include "logging/log.h"
#include "platform/process.h"

namespace qm::upload {

using platform::HttpRequest;
using platform::HttpResponse;

UploadService::UploadService(std::shared_ptr<platform::HttpClient> http, std::string api_base,
                             std::shared_ptr<TokenSource> tokens,
                             std::shared_ptr<platform::Clock> clock,
                             std::shared_ptr<platform::Jitter> jitter)
    : http_(http),
      base_url_(std::move(api_base)),
      tokens_(tokens),
      clock_(clock),
      call_(std::move(http), std::move(tokens), std::move(clock), std::move(jitter)),
      meter_(std::make_shared<UploadMeter>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::string> UploadService::current_token() const {
  return upload::current_token(*tokens_);
}

Result<std::string> UploadService::force_refresh_token(const std::string& rejected) const {
  return upload::force_refresh_token(*tokens_, rejected);
}

Result<IMessageSyncState> UploadService::get_sync_state() const {
  static constexpr const char* kEndpoint = "imessages/sync-state";
  const std::string u = url("/imessages/sync-state");
  static constexpr CallTexts kTexts{
      .endpoint = kEndpoint,
      .send_context = "iMsg sync-state send",
      .unauthorized = "iMsg sync-state HTTP 401: token expired, refreshing",
      .unauthorized_log = "iMsg sync-state got 401 — forcing token refresh for retry",
  };
  return retry<IMessageSyncState>([&]() -> Result<IMessageSyncState> {
    HttpRequest req = HttpRequest::get(u);
    req.timeout = std::chrono::seconds(60);
    req.path_as_is = true;
    HttpResponse resp = QM_TRY(call_.attempt(std::move(req), kTexts));
    if (resp.is_success()) {
      auto decoded = decode_sync_state_text(resp.body);
      if (!decoded) {
        // An answer that does not decode is a failed body read, like a broken transfer.
        platform::HttpFailure f;
        f.description = "error decoding response body: " + decoded.error().message;
        f.causes.push_back(platform::FailureCause{decoded.error().message, std::nullopt});
        return AppError::from_http_error("iMsg sync-state decode", f);
      }
      return std::move(decoded).value();
    }
    return AppError::network(
        error::code_for_status(resp.status),
        "iMsg sync-state HTTP " + std::to_string(resp.status) + ": " + first_chars(resp.body, 256),
        resp.status, kEndpoint);
  });
}

Result<void> UploadService::mark_chat_sync_complete(const std::string& chat_id) const {
  static constexpr const char* kEndpoint = "imessages/chats/sync-complete";
  const std::string u = url("/imessages/chats/" + encode_path_segment(chat_id) + "/sync-complete");
  static constexpr CallTexts kTexts{
      .endpoint = kEndpoint,
      .send_context = "iMsg chat sync-complete send",
      .unauthorized = "iMsg chat sync-complete HTTP 401: token expired, refreshing",
  };
  auto r = retry<std::monostate>([&]() -> Result<std::monostate> {
    HttpRequest req;
    req.method = "POST";
    req.url = u;
    req.timeout = std::chrono::seconds(60);
    req.path_as_is = true;
    HttpResponse resp = QM_TRY(call_.attempt(std::move(req), kTexts));
    if (resp.is_success()) {
      logging::info("sync_complete", "per-chat sync-complete ok — imessage chat marked complete",
                    {{"chat_id", chat_id}, {"status", resp.status}});
      return std::monostate{};
    }
    return AppError::network(error::code_for_status(resp.status),
                             "iMsg chat sync-complete HTTP " + std::to_string(resp.status) + ": " +
                                 first_chars(resp.body, 256),
                             resp.status, kEndpoint);
  });
  if (!r) return std::move(r).error();
  return {};
}

std::vector<std::pair<std::string, AppError>> UploadService::mark_chats_sync_complete(
    const std::vector<std::string>& chat_ids) const {
  std::vector<std::pair<std::string, AppError>> failed;
  for (const auto& chat : chat_ids)
    if (auto r = mark_chat_sync_complete(chat); !r) failed.emplace_back(chat, std::move(r).error());
  return failed;
}

std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    const bool keep = !only_dots && c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' &&
                      c != '%' && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' &&
                      c != '}' && c != '\\' && c != '^' && c != '|' && c != '[' && c != ']';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q.push_back('&');
    q += enc(k);
    q.push_back('=');
    q += enc(v);
  }
  return q;
}

}  // namespace qm::upload

namespace qm::upload {

namespace {
constexpr const char* kStoreEndpoint = "imessages/store";
}  // namespace

Result<std::monostate> UploadService::post_messages_chunk(const std::string& u,
                                                          const platform::PieceText& body) const {
  static constexpr CallTexts kTexts{
      .endpoint = kStoreEndpoint,
      .send_context = "message upload send",
      .unauthorized = "Message upload HTTP 401: token expired, refreshing",
      .unauthorized_log = "upload_messages got 401 — forcing token refresh for retry",
      .method = "POST",
      .log_endpoint = "/imessages/store",
      .account_deleted_log =
          "upload_messages got 401 with detail=User not found — account "
          "deleted; bouncing to sign-in",
      .account_deleted = kAccountDeletedText,
  };
  // Busy for the whole attempt; the body's bytes count once the service has answered.
  InFlight guard = start_upload(meter_);
  const std::uint64_t len = body.size();
  HttpRequest req;
  req.method = "POST";
  req.url = u;
  req.timeout = std::chrono::seconds(600);
  req.path_as_is = true;
  req.body = platform::StreamBody{platform::stream_parts(body.pieces()), "application/json"};
  bool answered = false;
  Result<HttpResponse> sent = call_.attempt(std::move(req), kTexts, [&] {
    answered = true;
    meter_->bytes_sent.fetch_add(len);
  });
  // A token refused before sending (an Auth error) sent nothing.
  if (!sent && !answered && sent.error().kind() != error::Kind::Auth)
    unanswered_stores_->fetch_add(1);
  HttpResponse resp = QM_TRY(std::move(sent));
  if (resp.is_success()) return std::monostate{};
  logging::warn(kUploadServiceTarget, "iMessage messages: server returned non-success status",
                {{"method", "POST"},
                 {"endpoint", "/imessages/store"},
                 {"status", resp.status},
                 {"body_preview", first_chars(resp.body, 512)}});
  return AppError::network(
      error::code_for_status(resp.status),
      "Message upload HTTP " + platform::status_text(resp.status) + ": " + resp.body, resp.status,
      kStoreEndpoint);
}

Result<void> UploadService::upload_conversations(
    const ConversationSource& src, std::uint64_t total, const ImSyncRange& range,
    const platform::CancellationToken& cancel, Sender<UploadProgress>* progress,
    Sender<RetryTick>* retry_channel, const std::function<void(std::size_t, std::size_t)>& on_chunk,
    const std::function<void(std::size_t, std::size_t, std::size_t)>& on_part,
    std::vector<RefusedMessage>* refused) const {
  if (src.count == 0) return {};
  const std::string query = form_urlencode(range.query_pairs());
  const std::string u = url("/imessages/store") + (query.empty() ? "" : "?" + query);
  platform::PieceText first_body;
  const auto chunks = QM_TRY(chunk_conversations_by_bytes(src, kStoreChunkCap, {}, &first_body));
  // The threads that wrote the texts leave their heaps' freed pages resident.
  platform::return_free_memory();
  const auto started = clock_->monotonic();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - started)
            .count());
  };
  std::uint64_t bytes = 0, done = 0, left_out = 0;
  const std::size_t n = chunks.size();
  std::size_t chunk_at = 0;
  auto between = [&]() -> Result<void> {
    if (!cancel.is_cancelled()) return {};
    logging::info("im_diag", "upload_messages: cancelled between chunks",
                  {{"chunks_done", chunk_at}, {"chunks_total", n}});
    return AppError::cancelled("upload_messages: between chunks");
  };
  // One body, every attempt sending the same pieces, held until it is stored.
  auto post = [&](Result<platform::PieceText> body) -> Result<std::monostate> {
    if (!body) return AppError::parse("Serialize conversations chunk: " + body.error().message());
    bytes += body->size();
    auto r = retry<std::monostate>([&] { return post_messages_chunk(u, *body); }, retry_channel);
    body->clear();
    // A body's pieces, tens of MiB, come from the heap: handed back before the next step.
    platform::return_free_memory();
    return r;
  };
  auto stored = [&](std::uint64_t messages) {
    done += messages;
    if (progress && progress->has_receiver())
      progress->send(UploadProgress{std::min(done, total), total});
  };
  auto messages_of = [&](std::size_t start, std::size_t end) {
    std::uint64_t m = 0;
    for (std::size_t i = start; i < end; ++i) m += src.message_count(i);
    return m;
  };
  // After a refusal as too large: smaller bodies, down to single messages; a message
  // refused alone is left out. Any other failure ends the call as before.
  StoreSplit split;
  split.message_count = src.message_count;
  split.before_post = between;
  split.post_conversations = [&](std::size_t start, std::size_t end) {
    return post(write_chunk(src, start, end));
  };
  if (src.serialize_part)
    split.post_part = [&](std::size_t conv, std::size_t begin, std::size_t end) {
      Result<platform::PieceText> body = [&]() -> Result<platform::PieceText> {
        auto text = src.serialize_part(conv, begin, end);
        if (!text) return std::move(text).error();
        platform::PieceText t;
        t.append("[");
        t.append(*text);
        t.append("]");
        t.trim();
        return t;
      }();
      return post(std::move(body));
    };
  split.stored_conversations = [&](std::size_t start, std::size_t end) {
    if (on_chunk) on_chunk(start, end);
    stored(messages_of(start, end));
  };
  split.stored_part = [&](std::size_t conv, std::size_t begin, std::size_t end) {
    if (on_part) on_part(conv, begin, end);
    stored(end - begin);
  };
  split.left_out = [&](std::size_t conv, std::size_t message) {
    ++left_out;
    if (refused) refused->push_back(RefusedMessage{conv, message});
    logging::warn("im_diag",
                  "upload_messages: a message refused as too large even alone is left out",
                  {{"conversation", conv}, {"message", message}});
  };

  for (std::size_t i = 0; i < n; ++i) {
    chunk_at = i;
    const auto& c = chunks[i];
    QM_TRY(between());
    // Every attempt sends the same pieces, held until the chunk is stored.
    auto body = i == 0 ? Result<platform::PieceText>(std::move(first_body))
                       : write_chunk(src, c.start, c.end);
    if (body)
      logging::info("im_diag", "upload_messages: posting chunk",
                    {{"chunk", i + 1}, {"of", n}, {"bytes", body->size()}});
    auto r = post(std::move(body));
    Result<void> sent;
    if (r) {
      if (on_chunk) on_chunk(c.start, c.end);
      stored(c.messages);
    } else if (refused_as_too_large(r.error())) {
      logging::warn(
          "im_diag", "upload_messages: chunk refused as too large — sending it in smaller parts",
          {{"chunk", i + 1}, {"conversations", c.end - c.start}, {"messages", c.messages}});
      sent = send_refused_in_parts(split, c.start, c.end, std::move(r).error());
    } else {
      sent = std::move(r).error();
    }
    if (!sent) {
      const AppError& e = sent.error();
      if (e.kind() == error::Kind::Cancelled || e.kind() == error::Kind::Parse) return sent;
      logging::warn("upload_timing", "iMessage messages: upload failed",
                    {{"source", "imessage"},
                     {"kind", "messages"},
                     {"method", "POST"},
                     {"endpoint", "/imessages/store"},
                     {"error_code", *e.code() ? e.code() : "unknown"},
                     {"duration_ms", elapsed_ms()},
                     {"bytes", bytes},
                     {"chunks_done", i},
                     {"chunks_total", n},
                     {"error", e.fmt()}});
      return sent;
    }
  }
  if (left_out > 0) {
    logging::warn("im_diag", "upload_messages: messages the service refused as too large left out",
                  {{"left_out", left_out}});
  }
  const std::uint64_t ms = elapsed_ms();
  const double mbps =
      ms == 0 ? 0.0
              : static_cast<double>(bytes) / 1024.0 / 1024.0 / (static_cast<double>(ms) / 1000.0);
  logging::info("upload_timing", "Upload completed",
                {{"source", "imessage"},
                 {"kind", "messages"},
                 {"duration_ms", ms},
                 {"bytes", bytes},
                 {"chunks", n},
                 {"mb_per_s", mbps}});
  return {};
}

}  // namespace qm::upload
