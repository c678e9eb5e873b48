#include "orchestrator/views.h"

#include "logging/log.h"
#include "orchestrator/views_request.h"
#include "upload/token_source.h"
#include "upload/upload_service.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::orchestrator {

namespace {

using platform::Json;
using platform::JsonResult;

constexpr const char* kSummaryEndpoint = "sync-summary";
constexpr const char* kSyncStateTarget = "sync_state";

template <class T>
JsonResult<std::optional<T>> optional_int_field(const Json& object, std::string_view key) {
  return platform::optional_int<T>(object, key);
}

JsonResult<std::int64_t> count_or_zero(const Json& object, std::string_view key) {
  const Json* v = platform::json_find(object, key);
  if (v == nullptr) return std::int64_t{0};
  return platform::json_as_int<std::int64_t>(*v, key);
}

JsonResult<ChatSyncSummaryRange> decode_range(const Json& v) {
  QM_TRY(platform::expect_object(v, "ChatSyncSummaryRange"));
  ChatSyncSummaryRange r;
  r.source = QM_TRY(platform::require_string(v, "source"));
  r.chat_ref = QM_TRY(platform::require_string(v, "chatRef"));
  r.target_from = QM_TRY(platform::optional_string(v, "targetFrom"));
  r.target_to = QM_TRY(platform::require_string(v, "targetTo"));
  r.covered_from = QM_TRY(platform::optional_string(v, "coveredFrom"));
  r.covered_through = QM_TRY(platform::optional_string(v, "coveredThrough"));
  r.first_msg_id = QM_TRY(optional_int_field<std::int64_t>(v, "firstMsgId"));
  r.last_msg_id = QM_TRY(optional_int_field<std::int64_t>(v, "lastMsgId"));
  r.status = QM_TRY(platform::require_string(v, "status"));
  r.message_count = QM_TRY(count_or_zero(v, "messageCount"));
  r.media_count = QM_TRY(count_or_zero(v, "mediaCount"));
  return r;
}

JsonResult<SyncSummarySourceTotals> decode_totals(const Json& parent, std::string_view key) {
  const Json* v = platform::json_find(parent, key);
  if (v == nullptr) return SyncSummarySourceTotals{};
  QM_TRY(platform::expect_object(*v, key));
  return SyncSummarySourceTotals{QM_TRY(count_or_zero(*v, "messages")),
                                 QM_TRY(count_or_zero(*v, "media"))};
}

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json to_json(const SyncSummarySourceTotals& t) {
  Json j = Json::object();
  j["messages"] = t.messages;
  j["media"] = t.media;
  return j;
}

}  // namespace

JsonResult<ChatSyncSummary> decode_chat_sync_summary(const Json& value) {
  QM_TRY(platform::expect_object(value, "ChatSyncSummary"));
  ChatSyncSummary s;
  if (const Json* ranges = platform::json_find(value, "ranges")) {
    if (!ranges->is_array())
      return platform::json_detail::wrong_type(*ranges, "ranges", "a sequence");
    for (const Json& r : *ranges) s.ranges.push_back(QM_TRY(decode_range(r)));
  }
  if (const Json* totals = platform::json_find(value, "totals")) {
    QM_TRY(platform::expect_object(*totals, "totals"));
    s.imessage = QM_TRY(decode_totals(*totals, "imessage"));
    s.whatsapp = QM_TRY(decode_totals(*totals, "whatsapp"));
  }
  return s;
}

Json to_json(const ChatSyncSummary& s) {
  Json ranges = Json::array();
  for (const ChatSyncSummaryRange& r : s.ranges) {
    Json j = Json::object();
    j["source"] = r.source;
    j["chatRef"] = r.chat_ref;
    j["targetFrom"] = opt(r.target_from);
    j["targetTo"] = r.target_to;
    j["coveredFrom"] = opt(r.covered_from);
    j["coveredThrough"] = opt(r.covered_through);
    j["firstMsgId"] = opt(r.first_msg_id);
    j["lastMsgId"] = opt(r.last_msg_id);
    j["status"] = r.status;
    j["messageCount"] = r.message_count;
    j["mediaCount"] = r.media_count;
    ranges.push_back(std::move(j));
  }
  Json totals = Json::object();
  totals["imessage"] = to_json(s.imessage);
  totals["whatsapp"] = to_json(s.whatsapp);
  Json out = Json::object();
  out["ranges"] = std::move(ranges);
  out["totals"] = std::move(totals);
  return out;
}

Result<Json> get_chat_sync_summary(state::AppState& st, const std::string& source,
                                   const std::string& chat_ref) {
  st.wait_for_bootstrap();
  const std::string url = service_url(st.auth->api_base(), "/sync-summary");
  upload::AuthTokenSource tokens(st.auth, st.session);
  const OnceTexts texts{"orchestrator::commands",
                        "sync-summary fetch got 401 \u2014 forcing token refresh for retry",
                        kSummaryEndpoint};
  platform::HttpResponse answer = QM_TRY(send_with_one_refresh(
      tokens,
      [&](const std::string& token) -> Result<platform::HttpResponse> {
        auto req = platform::HttpRequest::get(
            url + "?" + upload::form_urlencode({{"source", source}, {"chatRef", chat_ref}}));
        req.bearer_token = token;
        auto r = st.http->send(req);
        if (!r) return AppError::from_http_error("sync-summary fetch", r.error());
        return std::move(r).value();
      },
      texts));
  if (!answer.is_success()) return http_status_error("sync-summary GET", answer, kSummaryEndpoint);
  auto body = platform::parse_json_strict(answer.body);
  if (!body) return decode_error("sync-summary decode", answer, body.error().message);
  auto summary = decode_chat_sync_summary(*body);
  if (!summary) return decode_error("sync-summary decode", answer, summary.error().message);
  return to_json(*summary);
}

std::vector<ChatSyncStateEntry> sync_state_entries(const upload::IMessageSyncState& s) {
  std::vector<ChatSyncStateEntry> out;
  out.reserve(s.checkpoints.size());
  for (const auto& c : s.checkpoints)
    out.push_back({c.chat_id, c.sync_complete, c.synced_through, c.last_id});
  return out;
}

std::vector<ChatSyncStateEntry> sync_state_entries(const whatsapp::WaSyncState& s) {
  std::vector<ChatSyncStateEntry> out;
  out.reserve(s.checkpoints.size());
  for (const auto& c : s.checkpoints)
    out.push_back({c.chat_jid, c.sync_complete, c.synced_through, std::nullopt});
  return out;
}

namespace {

Json entries_json(const std::vector<ChatSyncStateEntry>& entries) {
  Json out = Json::array();
  for (const ChatSyncStateEntry& e : entries) {
    Json j = Json::object();
    j["chatId"] = e.chat_id;
    j["syncComplete"] = e.sync_complete;
    if (e.synced_through) {
      j["syncedThrough"] = platform::format_rfc3339_utc(
          *e.synced_through, platform::FractionDigits::Auto, platform::UtcDesignator::PlusZeroZero);
    }
    if (e.last_id) j["lastId"] = *e.last_id;
    out.push_back(std::move(j));
  }
  return out;
}

Json ranges_json(const std::vector<upload::SyncRangeEntry>& ranges) {
  Json out = Json::array();
  for (const auto& r : ranges) out.push_back(r.to_json());
  return out;
}

template <class Checkpoint>
std::string checkpoints_debug(const std::vector<Checkpoint>& checkpoints) {
  std::string out = "[";
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(checkpoints[i]);
  }
  return out + "]";
}

// Fills one source's lists from its fetch, or logs the failure and flags the view.
template <class State>
void take_source(const char* source, const std::function<Result<State>()>& fetch,
                 std::vector<ChatSyncStateEntry>& entries,
                 std::vector<upload::SyncRangeEntry>& ranges, bool& fetch_failed) {
  Result<State> got = fetch();
  if (!got) {
    logging::warn(kSyncStateTarget,
                  std::string("get_server_chat_sync_state: ") + source +
                      " fetch failed \u2014 returning empty",
                  {{"error", logging::display(got.error().fmt())}});
    fetch_failed = true;
    return;
  }
  entries = sync_state_entries(*got);
  std::size_t with_through = 0;
  for (const auto& e : entries) with_through += e.synced_through ? 1 : 0;
  std::string raw_ranges;
  try {
    raw_ranges = ranges_json(got->ranges).dump();
  } catch (const std::exception&) {
    raw_ranges.clear();  // text that is not UTF-8 cannot be written as JSON
  }
  logging::info(kSyncStateTarget, "server chat sync state",
                {{"source", source},
                 {"checkpoints", entries.size()},
                 {"with_synced_through", with_through},
                 {"ranges", got->ranges.size()},
                 {"raw_checkpoints", checkpoints_debug(got->checkpoints)},
                 {"raw_ranges", raw_ranges}});
  ranges = std::move(got->ranges);
}

}  // namespace

Json to_json(const ServerChatSyncState& s) {
  Json out = Json::object();
  out["imessage"] = entries_json(s.imessage);
  out["whatsapp"] = entries_json(s.whatsapp);
  out["imessageRanges"] = ranges_json(s.imessage_ranges);
  out["whatsappRanges"] = ranges_json(s.whatsapp_ranges);
  out["fetchFailed"] = s.fetch_failed;
  return out;
}

ServerChatSyncState server_chat_sync_state(const SyncStateFetches& fetches) {
  ServerChatSyncState s;
  take_source<upload::IMessageSyncState>("imessage", fetches.imessage, s.imessage,
                                         s.imessage_ranges, s.fetch_failed);
  take_source<whatsapp::WaSyncState>("whatsapp", fetches.whatsapp, s.whatsapp, s.whatsapp_ranges,
                                     s.fetch_failed);
  return s;
}

Json get_server_chat_sync_state(state::AppState& st) {
  st.wait_for_bootstrap();
  auto tokens = std::make_shared<upload::AuthTokenSource>(st.auth, st.session);
  const upload::UploadService imessage(st.http, st.auth->api_base(), tokens);
  const whatsapp::WaUploadService whatsapp(st.http, st.auth->api_base(), tokens);
  return to_json(server_chat_sync_state(
      {[&] { return imessage.get_sync_state(); }, [&] { return whatsapp.get_sync_state(); }}));
}

}  // namespace qm::orchestrator
