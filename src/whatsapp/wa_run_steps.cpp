#include "whatsapp/wa_run_steps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "logging/log.h"
#include "platform/text.h"
#include "upload/throughput.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_staging.h"
#include "whatsapp/wa_transformer.h"

namespace qm::whatsapp {

using platform::UtcTime;

namespace {
constexpr const char* kRunStepsTarget = "whatsapp::wa_runs";
constexpr std::uint32_t kNetworkLostThreshold = 1;

// Content with a character that is neither white space nor U+FFFC.
bool has_visible_text(const std::optional<std::string>& content) {
  if (!content) return false;
  const std::string& s = *content;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = platform::next_code_point(s, i);
    if (c != 0xFFFC && !platform::is_white_space(c)) return true;
  }
  return false;
}
}  // namespace

std::int64_t profile_wa_pk(const auth::UserProfileResponse& profile, const char* key) {
  const auth::ExternalSource* src = profile.source("whatsapp");
  if (!src || !src->extra_data) return 0;
  const auto& extra = *src->extra_data;
  const auto& v =
      std::string_view(key) == "last_wamsg_id" ? extra.last_wamsg_id : extra.first_wamsg_id;
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return std::max<std::int64_t>(0, v->get<std::int64_t>());
}

SyncRangeUpload window_record(UtcTime start, UtcTime end) {
  using platform::FractionDigits;
  using platform::UtcDesignator;
  return SyncRangeUpload{
      platform::format_rfc3339_utc(start, FractionDigits::Auto, UtcDesignator::PlusZeroZero),
      platform::format_rfc3339_utc(end, FractionDigits::Auto, UtcDesignator::PlusZeroZero), false};
}

std::int64_t last_second_before(UtcTime t) {
  return std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch()).count() - 1 -
         platform::kAppleEpochUnixSeconds;
}

Result<WaParseResult> parse_in_background(wa_parser::ChatStorageCopy copy, WaParseArgs args,
                                          const platform::CancellationToken& cancel,
                                          ParseTexts texts) {
  // Shared with the worker, which may outlive this call when the run is cancelled.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<WaParseResult>> result;
    platform::CancellationToken cancel;
  };
  auto shared = std::make_shared<Shared>();
  shared->cancel = cancel;
  args.cancel = &shared->cancel;
  std::thread([shared, copy = std::move(copy), args = std::move(args),
               panicked = texts.panicked]() mutable {
    Result<WaParseResult> r = AppError::internal("not run");
    try {
      r = wa_parser::parse_copy(std::move(copy), args);
    } catch (const std::exception& e) {
      r = AppError::internal(std::string(panicked) + e.what());
    } catch (...) {
      r = AppError::internal(std::string(panicked) + "unknown failure");
    }
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!cancel.wait(lock, shared->cv, [&] { return shared->result.has_value(); }))
    return AppError::cancelled(texts.cancelled);
  return std::move(*shared->result);
}

void log_parse_complete(const WaParseResult& parsed, bool forward) {
  if (!forward) {
    logging::info(kRunStepsTarget, "orchestrator: WhatsApp backfill parse complete",
                  {{"sessions", parsed.sessions.size()},
                   {"messages", parsed.messages.size()},
                   {"media_items", parsed.media_items.size()}});
    return;
  }
  const auto outgoing =
      static_cast<std::uint64_t>(std::count_if(parsed.messages.begin(), parsed.messages.end(),
                                               [](const WaMessageDto& m) { return m.is_from_me; }));
  logging::info(kRunStepsTarget, "orchestrator: WhatsApp parse complete",
                {{"sessions", parsed.sessions.size()},
                 {"messages", parsed.messages.size()},
                 {"outgoing", outgoing},
                 {"incoming", parsed.messages.size() - outgoing},
                 {"media_items", parsed.media_items.size()}});
}

Result<void> prepare_media(const WaRunContext& ctx, WaParseResult& parsed,
                           const platform::CancellationToken& cancel) {
  const auto dir = wa_parser::wa_media_staging_dir();
  if (!dir)
    return AppError::io(error::code::kIoUnspecified,
                        "Cannot create WA media output dir: no private temporary folder");
  parsed.media_items = QM_TRY(stage_wa_media(std::move(parsed.media_items), *dir, cancel));
  if (parsed.media_items.empty()) return {};
  return process_wa_media(*ctx.events, parsed.media_items,
                          wa_process_options(ctx.image_processing_enabled), cancel);
}

UnstagedMedia unstaged_media(const WaParseResult& parsed) {
  UnstagedMedia out;
  std::unordered_map<std::int64_t, const WaMediaItemDto*> items;
  for (const auto& i : parsed.media_items)
    if (i.backup_file && !i.staged_file) items[i.z_pk] = &i;
  if (items.empty()) return out;
  std::unordered_map<std::int64_t, const std::string*> jid_of;
  for (const auto& s : parsed.sessions) jid_of[s.z_pk] = &s.contact_jid;
  // The medium each message carries as the transform finds it, typed by the name it
  // would have been staged under.
  for (const auto& m : parsed.messages) {
    if (!m.media_item || m.message_type == 7) continue;
    auto item = items.find(*m.media_item);
    auto jid = jid_of.find(m.chat_session);
    if (item == items.end() || jid == jid_of.end()) continue;
    const auto name = wa_parser::staged_name(*item->second);
    const std::int32_t type = wa_transformer::effective_type(
        m.message_type, name ? wa_transformer::mime_from_path(*name) : std::nullopt);
    if (type == 3 || type == 8) continue;
    ++out.files;
    out.messages.emplace_back(*jid->second, m.date);
    out.keys.emplace_back(*jid->second, m.z_pk);
  }
  return out;
}

namespace {
std::optional<WaCheckpointStore> checkpoint_store(const WaRunContext& ctx) {
  auto store = WaCheckpointStore::open(ctx.cache_db_path);
  if (!store) {
    logging::warn(kWaDiag, "WA: media to stage again unavailable (non-fatal)",
                  {{"error", store.error().fmt()}});
    return std::nullopt;
  }
  return std::move(store).value();
}
}  // namespace

void remember_unstaged(const WaRunContext& ctx, const WaParseResult& parsed,
                       const UnstagedMedia& unstaged) {
  const auto store = checkpoint_store(ctx);
  if (!store) return;
  auto stored = store->media_to_stage_again(ctx.user_id);
  std::set<WaCheckpointStore::MessageKey> noted;
  if (stored) noted = std::move(stored).value();
  for (const auto& k : unstaged.keys) noted.erase(k);
  std::unordered_map<std::int64_t, const std::string*> jid_of;
  for (const auto& s : parsed.sessions) jid_of[s.z_pk] = &s.contact_jid;
  std::vector<WaCheckpointStore::MessageKey> done;
  for (const auto& m : parsed.messages) {
    auto jid = jid_of.find(m.chat_session);
    if (jid == jid_of.end()) continue;
    WaCheckpointStore::MessageKey key{*jid->second, m.z_pk};
    if (noted.count(key)) done.push_back(std::move(key));
  }
  if (auto r = store->note_staging(ctx.user_id, unstaged.keys, done); !r)
    logging::warn(kWaDiag, "WA: noting media to stage again failed (non-fatal)",
                  {{"error", r.error().fmt()}});
}

std::set<WaCheckpointStore::MessageKey> media_to_stage_again(const WaRunContext& ctx) {
  const auto store = checkpoint_store(ctx);
  if (!store) return {};
  auto keys = store->media_to_stage_again(ctx.user_id);
  if (!keys) {
    logging::warn(kWaDiag, "WA: media to stage again unreadable (non-fatal)",
                  {{"error", keys.error().fmt()}});
    return {};
  }
  return std::move(keys).value();
}

namespace {

std::uint64_t unresolved_media(const WaParseResult& parsed) {
  return static_cast<std::uint64_t>(
      std::count_if(parsed.media_items.begin(), parsed.media_items.end(),
                    [](const WaMediaItemDto& i) { return !i.staged_file; }));
}

void log_forward_counts(const WaParseResult& parsed, std::size_t conversations,
                        std::uint64_t text_messages, std::uint64_t unresolved,
                        std::uint64_t media_count) {
  logging::info(
      kWaDiag,
      "WA orchestrator: pipeline counts (anchor pushed to SQL; parser output == upload set)",
      {{"parser_messages", parsed.messages.size()},
       {"parser_sessions", parsed.sessions.size()},
       {"transformer_conversations", conversations},
       {"transformer_messages_out", text_messages}});
  logging::info(
      kWaDiag,
      "WhatsApp media-resolution status: unresolved count drives the Stats unresolved-banner",
      {{"wa_media_unresolved", unresolved}, {"wa_media_total", media_count}});
}

void note_oldest(std::optional<UtcTime>& oldest, const std::string& timestamp) {
  if (auto t = platform::parse_rfc3339(timestamp); t && (!oldest || *t < *oldest)) oldest = *t;
}

std::optional<std::string> format_oldest(const std::optional<UtcTime>& oldest) {
  if (!oldest) return std::nullopt;
  return platform::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(*oldest),
                                      platform::FractionDigits::None);
}

}  // namespace

TransformedSlice transform_slice(WaParseResult& parsed, bool forward) {
  TransformedSlice s;
  s.conversations = wa_transformer::transform_taking_texts(parsed);
  for (const auto& c : s.conversations)
    for (const auto& m : c.messages) s.text_messages += has_visible_text(m.content);
  s.media_count = parsed.media_items.size();
  s.unresolved = unresolved_media(parsed);
  if (forward)
    log_forward_counts(parsed, s.conversations.size(), s.text_messages, s.unresolved,
                       s.media_count);
  return s;
}

StoreSlice store_slice(WaParseResult& parsed) {
  // Writes each record into its conversation's text and keeps only what the later
  // steps read of it. Chats are written side by side, each into its own part, and the
  // parts joined in order at the end.
  struct Chat {
    WaStoreConversation conversation;
    WaBatchReport::Chat summary;
    std::vector<std::string> ids;  // while the whole slice has few enough to list
    std::uint64_t text_messages = 0;
    std::optional<UtcTime> oldest;
    std::vector<WaMediaUploadItem> media;
    std::optional<WaConversationJson> json;
  };
  struct Writer final : wa_transformer::ConversationSink {
    std::vector<Chat> chats_;
    std::atomic<std::uint64_t> messages_{0};
    void chats(std::size_t n) override { chats_.resize(n); }
    void begin(std::size_t i, const WaConversationUpload& head, std::size_t) override {
      Chat& c = chats_[i];
      c.conversation = WaStoreConversation{head, 0, {}};
      c.summary.chat_id = head.chat_id;
      c.json.emplace(head);
    }
    void message(std::size_t i, WaMessageUpload m) override {
      Chat& c = chats_[i];
      ++c.conversation.messages;
      c.summary.add(m.message_id);
      if (messages_.fetch_add(1, std::memory_order_relaxed) < WaBatchReport::kMaxListedIds)
        c.ids.push_back(m.message_id);
      c.text_messages += has_visible_text(m.content);
      note_oldest(c.oldest, m.timestamp);
      if (auto item = wa_upload_service::media_item_of(m, c.conversation.head.chat_id))
        c.media.push_back(std::move(*item));
      c.json->add(m);
    }
    void end(std::size_t i) override {
      Chat& c = chats_[i];
      c.conversation.json = std::move(*c.json).take(&c.conversation.bounds);
      c.json.reset();
    }
  };
  Writer writer;
  wa_transformer::transform_each_taking_texts(parsed, writer);
  StoreSlice s;
  std::optional<UtcTime> oldest;
  s.conversations.reserve(writer.chats_.size());
  for (Chat& c : writer.chats_) {
    s.conversations.push_back(std::move(c.conversation));
    s.report.add_counted_chat(std::move(c.summary), c.ids);
    s.text_messages += c.text_messages;
    if (c.oldest && (!oldest || *c.oldest < *oldest)) oldest = c.oldest;
    std::move(c.media.begin(), c.media.end(), std::back_inserter(s.media));
  }
  s.oldest_message_at = format_oldest(oldest);
  s.media_count = parsed.media_items.size();
  s.unresolved = unresolved_media(parsed);
  log_forward_counts(parsed, s.conversations.size(), s.text_messages, s.unresolved, s.media_count);
  return s;
}

std::int64_t pending_media(const WaRunContext& ctx) {
  auto store = WaFailedMediaStore::open(ctx.cache_db_path);
  if (!store) return 0;
  auto n = store->scoped(ctx.user_id).pending_count();
  return n ? *n : 0;
}

Result<WaSyncService> make_sync_service(const WaRunContext& ctx) {
  auto client = std::make_shared<const WaUploadService>(ctx.http, ctx.api_base, ctx.tokens,
                                                        ctx.clock, ctx.jitter);
  WaSyncService service =
      QM_TRY(WaSyncService::create(ctx.events, std::move(client), ctx.cache_db_path, ctx.user_id));
  service.set_tally(ctx.tally);
  return service;
}

std::optional<std::vector<std::pair<std::string, platform::UtcTime>>> unreadable_places(
    const WaParseResult& parsed) {
  std::unordered_map<std::int64_t, const std::string*> jid_of;
  if (!parsed.unreadable.empty())
    for (const auto& s : parsed.sessions) jid_of.emplace(s.z_pk, &s.contact_jid);
  std::vector<std::pair<std::string, platform::UtcTime>> places;
  for (const auto& u : parsed.unreadable) {
    const auto jid = u.chat_session ? jid_of.find(*u.chat_session) : jid_of.end();
    if (jid == jid_of.end() || !u.date) return std::nullopt;
    places.emplace_back(*jid->second, *u.date);
  }
  return places;
}

std::uint64_t hold_open_for_unreadable(const WaParseResult& parsed,
                                       upload::UnheldMessages& unheld) {
  if (parsed.unreadable.empty()) return 0;
  const auto places = unreadable_places(parsed);
  if (places) {
    for (const auto& [jid, date] : *places) unheld.note_unshown(jid, date);
  } else {
    unheld.hold_nothing();
  }
  logging::warn(kWaDiag,
                "WA: message rows that could not be read are left unsent \u2014 the windows that "
                "may hold them stay open",
                {{"unreadable", parsed.unreadable.size()}, {"placed", places.has_value()}});
  return parsed.unreadable.size();
}

std::optional<std::string> oldest_message_at(
    const std::vector<WaConversationUpload>& conversations) {
  std::optional<UtcTime> oldest;
  for (const auto& c : conversations)
    for (const auto& m : c.messages) note_oldest(oldest, m.timestamp);
  return format_oldest(oldest);
}

namespace {

// Network lost after a transport failure of the message upload.
AppError messages_network_lost(const WaSyncService& service, const AppError& e, const char* log,
                               const char* what) {
  service.emit_event(kNetworkLostEvent, network_lost_payload(1, kNetworkLostThreshold));
  logging::error(kWaDiag, log);
  return AppError::network(error::code::kNetLost,
                           std::string("Network lost: ") + what +
                               " failed with a transport error (last error: " + e.fmt() + ")");
}

// Takes the messages the service refused out of what the slice reports and sends.
void left_out_of(StoreSlice& slice, const std::vector<WaLeftOutMessage>& refused) {
  if (refused.empty()) return;
  std::set<std::pair<std::string, std::string>> out;  // (message id, chat)
  for (const auto& m : refused) {
    slice.report.leave_out(m.chat_jid, m.message_id);
    out.emplace(m.message_id, m.chat_jid);
  }
  std::erase_if(slice.media, [&](const WaMediaUploadItem& i) {
    return out.count({i.message_id, i.chat_jid}) > 0;
  });
}

// The conversations without the messages the service refused (a conversation left
// empty stays, empty).
std::vector<WaConversationUpload> without_left_out(
    const std::vector<WaConversationUpload>& conversations,
    const std::vector<WaLeftOutMessage>& refused) {
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : refused) out.emplace(m.conversation, m.message);
  std::vector<WaConversationUpload> kept;
  kept.reserve(conversations.size());
  for (std::size_t c = 0; c < conversations.size(); ++c) {
    const auto& conv = conversations[c];
    WaConversationUpload k{conv.chat_id, conv.name, conv.chat_type, {}};
    for (std::size_t m = 0; m < conv.messages.size(); ++m)
      if (!out.count({c, m})) k.messages.push_back(conv.messages[m]);
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> forward_sync(
    const WaSyncService& service, StoreSlice& slice, const SyncRangeUpload& window,
    const platform::CancellationToken& cancel, std::vector<WaLeftOutMessage>* left_out) {
  const WaUploadService& up = service.uploader();
  auto throughput = upload::spawn_throughput_emitter(service.events(), up.meter());
  const auto started = std::chrono::steady_clock::now();
  QM_TRY(check_cancel(cancel, "wa forward: start"));
  if (slice.conversations.empty()) {
    logging::info(kRunStepsTarget, "WA forward sync: no new conversations");
    service.emit({WaSyncPhase::Complete, 0, 0, "WhatsApp: nothing new to upload"});
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  const std::uint64_t total = slice.report.total();
  service.emit({WaSyncPhase::UploadingMessages, 0, total,
                "Uploading " + std::to_string(total) + " WhatsApp messages"});
  QM_TRY(check_cancel(cancel, "wa forward: before upload_messages"));
  std::vector<WaLeftOutMessage> refused;
  {
    auto [progress_tx, progress_rx] =
        upload::make_channel<WaUploadProgress>(WaUploadProgress{0, total});
    auto [tick_tx, tick_rx] = upload::make_channel<upload::RetryTick>(upload::RetryTick{0, 0});
    // The messages of the chunks stored so far, whatever ends the upload.
    const upload::Receiver<WaUploadProgress> stored_so_far = progress_rx;
    EventForwarder progress_fwd =
        forward_upload_progress(service.events(), std::move(progress_rx),
                                WaSyncPhase::UploadingMessages, "WhatsApp messages: ");
    EventForwarder tick_fwd = forward_retry_ticks(service.events(), std::move(tick_rx));
    auto stored = [&, p = std::move(progress_tx), t = std::move(tick_tx)]() mutable {
      return up.upload_messages(slice.conversations, "mac", &p, &t, cancel, window, &refused);
    }();
    upload::tally_messages(service.tally(), stored_so_far.latest().done);
    if (!stored) {
      if (stored.error().is_transport_error())
        return messages_network_lost(
            service, stored.error(),
            "WhatsApp: aborting run — network appears lost (messages phase)",
            "WhatsApp message upload");
      return std::move(stored).error();
    }
  }
  // A message the service refused as too large is not stored: it is not reported and
  // its media are not sent.
  left_out_of(slice, refused);
  service.report_message_batch(slice.report, false);
  service.emit({WaSyncPhase::UploadingMessages, total, total, "WhatsApp conversations uploaded"});

  const std::vector<WaMediaUploadItem>& items = slice.media;
  std::set<std::pair<std::string, std::string>> distinct;
  for (const auto& i : items) distinct.emplace(i.chat_jid, i.file_path);
  QM_TRY(check_cancel(cancel, "wa forward: before media phase"));
  if (!distinct.empty()) {
    service.emit({WaSyncPhase::UploadingMedia, 0, distinct.size(),
                  "Uploading " + std::to_string(distinct.size()) + " WhatsApp media files"});
  }
  WaConfirmedSet confirmed;
  std::uint32_t transport_failures = 0;
  if (!items.empty() && !cancel.is_cancelled()) {
    service.emit({WaSyncPhase::UploadingMedia, 0, items.size(),
                  "Uploading " + std::to_string(items.size()) + " WhatsApp media files"});
    {
      auto [tx, rx] = upload::make_channel<WaUploadProgress>(WaUploadProgress{0, items.size()});
      EventForwarder fwd = forward_upload_progress(service.events(), std::move(rx),
                                                   WaSyncPhase::UploadingMedia, "WhatsApp media: ");
      [&, p = std::move(tx)]() mutable {
        up.upload_media(items, &p, &transport_failures, service.store(), confirmed, cancel);
      }();
      upload::tally_media(service.tally(), confirmed.size());
    }
    if (transport_failures > 0) {
      service.emit_event(kNetworkLostEvent,
                         network_lost_payload(transport_failures, kNetworkLostThreshold));
      logging::error(kWaDiag, "WhatsApp: aborting run — network appears lost (media phase)",
                     {{"consecutive", transport_failures}, {"threshold", kNetworkLostThreshold}});
      return AppError::network(error::code::kNetLost,
                               "Network lost: " + std::to_string(transport_failures) +
                                   " consecutive transport failures during WhatsApp media upload");
    }
  }
  QM_TRY(check_cancel(cancel, "wa forward: before retry_failed"));
  QM_TRY(service.drain_retry_queue(confirmed, cancel));
  auto pending_r = service.store().pending_count();
  const std::int64_t pending = pending_r ? *pending_r : 0;
  logging::info("resync", "wa sync complete",
                {{"is_backfill", false},
                 {"forward_messages", total},
                 {"media_in_run", items.size()},
                 {"media_uploaded_this_run", confirmed.size()},
                 {"media_still_failed", pending},
                 {"duration_secs", std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()}});
  service.emit({WaSyncPhase::Complete, total, total,
                pending == 0
                    ? std::string("WhatsApp sync complete!")
                    : "WhatsApp sync complete — " + std::to_string(pending) + " media file" +
                          plural(pending) + " will retry on your next sync"});
  const std::uint64_t sent = total - refused.size();
  if (left_out) std::move(refused.begin(), refused.end(), std::back_inserter(*left_out));
  return std::pair<std::uint64_t, std::uint64_t>{sent, confirmed.size()};
}

void hold_open_for(const std::vector<WaLeftOutMessage>& left_out, upload::UnheldMessages& unheld) {
  for (const auto& m : left_out) {
    if (m.date) {
      unheld.note_unshown(m.chat_jid, *m.date);
    } else {
      logging::warn(kWaDiag, "left-out WA message with an unreadable time",
                    {{"message_id", m.message_id}});
    }
  }
}

std::vector<WaConversationUpload> rebuild_subset(
    const std::vector<WaConversationUpload>& conversations,
    const std::vector<std::pair<std::size_t, std::size_t>>& positions) {
  // Conversations in input order, each with its batch messages oldest first.
  std::map<std::size_t, std::vector<std::size_t>> by_conversation;
  for (const auto& [ci, mi] : positions) by_conversation[ci].push_back(mi);
  std::vector<WaConversationUpload> out;
  out.reserve(by_conversation.size());
  for (const auto& [ci, indexes] : by_conversation) {
    const auto& c = conversations[ci];
    WaConversationUpload sub{c.chat_id, c.name, c.chat_type, {}};
    sub.messages.reserve(indexes.size());
    for (auto mi : indexes) sub.messages.push_back(c.messages[mi]);
    std::stable_sort(
        sub.messages.begin(), sub.messages.end(),
        [](const WaMessageUpload& a, const WaMessageUpload& b) { return a.z_pk < b.z_pk; });
    out.push_back(std::move(sub));
  }
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> backfill_sync(
    const WaSyncService& service, const std::vector<WaConversationUpload>& conversations,
    std::int64_t ceiling, const SyncRangeUpload& range, const platform::CancellationToken& cancel,
    bool history_whole, std::vector<WaLeftOutMessage>* left_out) {
  constexpr std::size_t kBatch = 500;
  const WaUploadService& up = service.uploader();
  auto throughput = upload::spawn_throughput_emitter(service.events(), up.meter());
  const auto started = std::chrono::steady_clock::now();
  QM_TRY(check_cancel(cancel, "wa backfill: start"));
  const std::int64_t limit = ceiling < 1 ? INT64_MAX : ceiling;
  std::vector<std::pair<std::size_t, std::size_t>> positions;
  for (std::size_t ci = 0; ci < conversations.size(); ++ci)
    for (std::size_t mi = 0; mi < conversations[ci].messages.size(); ++mi)
      if (conversations[ci].messages[mi].z_pk < limit) positions.emplace_back(ci, mi);
  std::stable_sort(positions.begin(), positions.end(), [&](const auto& a, const auto& b) {
    return conversations[a.first].messages[a.second].z_pk >
           conversations[b.first].messages[b.second].z_pk;
  });
  const std::uint64_t total = positions.size();
  WaConfirmedSet confirmed;
  std::uint64_t refused_in_run = 0;  // messages the service refused as too large
  auto closing_line = [&](std::uint64_t uploaded, std::int64_t pending) {
    logging::info("resync", "wa sync complete",
                  {{"is_backfill", true},
                   {"backfill_messages", uploaded},
                   {"media_uploaded_this_run", confirmed.size()},
                   {"media_still_failed", pending},
                   {"sync_complete_marked", pending == 0 && history_whole && refused_in_run == 0},
                   {"duration_secs", std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()}});
  };
  if (positions.empty()) {
    logging::info(kRunStepsTarget, "WA backfill: nothing to do");
    QM_TRY(check_cancel(cancel, "wa backfill: before retry pass"));
    QM_TRY(service.drain_retry_queue(confirmed, cancel));
    const std::int64_t pending = QM_TRY(service.store().pending_count());
    closing_line(0, pending);
    service.emit(
        {WaSyncPhase::Complete, 0, 0, "WhatsApp historical sync complete (nothing to backfill)"});
    return std::pair<std::uint64_t, std::uint64_t>{0, confirmed.size()};
  }
  std::set<std::string> media_paths;
  for (const auto& [ci, mi] : positions)
    if (const auto& p = conversations[ci].messages[mi].file_path) media_paths.insert(*p);
  if (!media_paths.empty()) {
    service.emit({WaSyncPhase::UploadingMedia, 0, media_paths.size(),
                  "Uploading " + std::to_string(media_paths.size()) + " WhatsApp media files"});
  }
  std::uint32_t transport_failures = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t batch_num = 0;
  for (std::size_t from = 0; from < positions.size(); from += kBatch) {
    QM_TRY(check_cancel(cancel, "wa backfill: between batches"));
    const std::size_t n = std::min(kBatch, positions.size() - from);
    ++batch_num;
    const std::vector<std::pair<std::size_t, std::size_t>> slice(
        positions.begin() + static_cast<std::ptrdiff_t>(from),
        positions.begin() + static_cast<std::ptrdiff_t>(from + n));
    auto batch = rebuild_subset(conversations, slice);
    service.emit({WaSyncPhase::BackfillMessages, uploaded, total,
                  "WhatsApp backfill batch " + std::to_string(batch_num) + " (" +
                      std::to_string(n) + " messages, total: " + std::to_string(uploaded + n) +
                      "/" + std::to_string(total) + ")"});
    std::vector<WaLeftOutMessage> refused;
    if (auto stored = up.upload_messages(batch, "mac", nullptr, nullptr, cancel, range, &refused);
        !stored) {
      if (!stored.error().is_transport_error()) return std::move(stored).error();
      service.emit_event(kNetworkLostEvent, network_lost_payload(1, kNetworkLostThreshold));
      logging::error(kWaDiag,
                     "WhatsApp backfill: aborting run — network appears lost (messages phase)",
                     {{"batch_num", batch_num}});
      return AppError::network(
          error::code::kNetLost,
          "Network lost: WhatsApp backfill message upload failed with a transport error (last "
          "error: " +
              stored.error().fmt() + ")");
    }
    upload::tally_messages(service.tally(), n - refused.size());
    // A message the service refused as too large is not stored: the rest of the batch
    // goes on without it.
    if (!refused.empty()) batch = without_left_out(batch, refused);
    service.report_message_batch(batch, true);
    const auto items = wa_upload_service::collect_media_items(batch);
    if (!items.empty()) {
      if (auto stop = check_cancel(cancel, "wa backfill: before media batch"); !stop) {
        // The batch's messages are stored: keep its files for the next run's retry pass,
        // or they would be lost (the next backfill reads below the new first known id).
        std::vector<const WaMediaUploadItem*> refs;
        for (const auto& i : items) refs.push_back(&i);
        wa_upload_service::save_for_retry(service.store(), refs, "cancelled before media upload");
        return std::move(stop).error();
      }
      const std::size_t before = confirmed.size();
      up.upload_media(items, nullptr, &transport_failures, service.store(), confirmed, cancel);
      upload::tally_media(service.tally(), confirmed.size() - before);
      if (transport_failures > 0) {
        service.emit_event(kNetworkLostEvent,
                           network_lost_payload(transport_failures, kNetworkLostThreshold));
        logging::error(kWaDiag,
                       "WhatsApp backfill: aborting run — network appears lost (media phase)",
                       {{"batch_num", batch_num},
                        {"consecutive", transport_failures},
                        {"threshold", kNetworkLostThreshold}});
        return AppError::network(
            error::code::kNetLost,
            "Network lost: " + std::to_string(transport_failures) +
                " consecutive transport failures during WhatsApp backfill media upload");
      }
    }
    uploaded += n - refused.size();
    refused_in_run += refused.size();
    if (left_out) std::move(refused.begin(), refused.end(), std::back_inserter(*left_out));
  }
  QM_TRY(check_cancel(cancel, "wa backfill: before retry pass"));
  QM_TRY(service.drain_retry_queue(confirmed, cancel));
  const std::int64_t pending = QM_TRY(service.store().pending_count());
  closing_line(uploaded, pending);
  if (!history_whole) {
    // What could not be read is not sent: the history is not complete.
    logging::warn(kRunStepsTarget,
                  "WA backfill: the history was not read whole \u2014 not marked complete");
    service.emit({WaSyncPhase::Complete, uploaded, total,
                  "WhatsApp backfill: part of the history could not be read"});
  } else if (refused_in_run > 0) {
    // Nor is it when the service refused a message of it.
    logging::warn(kRunStepsTarget,
                  "WA backfill: messages were left out as too large \u2014 not marked complete",
                  {{"left_out", refused_in_run}});
    service.emit({WaSyncPhase::Complete, uploaded, total,
                  "WhatsApp backfill: some messages were too large to send"});
  } else if (pending == 0) {
    QM_TRY(up.signal_sync_complete());
    service.emit({WaSyncPhase::Complete, uploaded, total, "WhatsApp historical sync complete!"});
  } else {
    logging::info(kRunStepsTarget, "WA backfill done with " + std::to_string(pending) +
                                       " media items deferred to next sync");
    service.emit({WaSyncPhase::Complete, uploaded, total,
                  "WhatsApp historical sync complete — " + std::to_string(pending) +
                      " media items will retry on next sync"});
  }
  return std::pair<std::uint64_t, std::uint64_t>{uploaded, confirmed.size()};
}

}  // namespace qm::whatsapp
