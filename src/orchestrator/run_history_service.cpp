#include "orchestrator/run_history_service.h"

#include <algorithm>
#include <shared_mutex>

#include "logging/log.h"
#include "orchestrator/views_request.h"
#include "platform/text.h"

namespace qm::orchestrator {

namespace {

constexpr const char* kEndpoint = "sync-runs";

AppError account_changed() {
  return AppError::auth(error::code::kAuthUnspecified,
                        "run-history: the signed-in account is not the run's");
}

}  // namespace

RunHistoryService::RunHistoryService(RunHistoryStore store,
                                     std::shared_ptr<platform::HttpClient> http,
                                     std::string api_base,
                                     std::shared_ptr<auth::SessionSlot> session,
                                     std::shared_ptr<upload::TokenSource> tokens,
                                     platform::CancellationToken cancel)
    : store_(std::move(store)),
      http_(std::move(http)),
      base_(service_url(api_base, "")),
      session_(std::move(session)),
      tokens_(std::move(tokens)),
      cancel_(std::move(cancel)) {}

bool RunHistoryService::session_holds(const std::string& user_id) const {
  std::shared_lock lock(session_->mu);
  return session_->session && session_->session->user_id == user_id;
}

Result<platform::HttpResponse> RunHistoryService::send_post(const std::string& url,
                                                            const std::string& token,
                                                            const SyncRunRecord& record) const {
  auto req = platform::HttpRequest::post_json(url, to_json(record).dump());
  req.bearer_token = token;
  req.timeout = std::chrono::seconds(30);
  req.cancel = cancel_;
  auto r = http_->send(req);
  if (!r) return AppError::from_http_error("sync-runs push", r.error());
  return std::move(r).value();
}

Result<platform::HttpResponse> RunHistoryService::send_get(const std::string& url,
                                                           const std::string& token) const {
  auto req = platform::HttpRequest::get(url);
  req.bearer_token = token;
  req.timeout = std::chrono::seconds(30);
  req.cancel = cancel_;
  auto r = http_->send(req);
  if (!r) return AppError::from_http_error("sync-runs fetch", r.error());
  return std::move(r).value();
}

Result<bool> RunHistoryService::send_record(const SyncRunRecord& record,
                                            const std::string& user_id) const {
  const std::string url = base_ + "/sync-runs";
  const OnceTexts texts{kRunHistoryServiceTarget,
                        "run-history push got 401 \u2014 forcing token refresh for retry",
                        kEndpoint};
  platform::HttpResponse answer = QM_TRY(send_with_one_refresh(
      *tokens_,
      [&](const std::string& token) -> Result<platform::HttpResponse> {
        // Checked before every POST: the token must be the record's own user's.
        if (!session_holds(user_id)) return account_changed();
        return send_post(url, token, record);
      },
      texts));

  if (answer.is_success()) {
    logging::info(kRunHistoryServiceTarget, "run-history: run pushed", {{"run_id", record.run_id}});
    return true;
  }
  const std::string excerpt = platform::first_chars(answer.body, 256);
  if (answer.status == 400 || answer.status == 422) {
    logging::warn(kRunHistoryServiceTarget,
                  "run-history: server rejected payload \u2014 marking rejected (will not retry)",
                  {{"run_id", record.run_id}, {"status", answer.status}, {"body", excerpt}});
    if (auto r = store_.mark_rejected(record.run_id); !r) {
      logging::warn(kRunHistoryServiceTarget,
                    "run-history: mark_rejected failed \u2014 row stays pending and WILL be "
                    "re-pushed despite terminal server rejection",
                    {{"run_id", record.run_id}, {"error", logging::display(r.error().fmt())}});
    }
    return false;
  }
  return http_status_error("sync-runs POST", answer, kEndpoint);
}

namespace {

void log_delete_failure(const std::string& run_id, const AppError& e) {
  logging::warn(kRunHistoryServiceTarget,
                "run-history: outbox delete failed \u2014 row stays pending; server upsert "
                "makes the repeat POST harmless",
                {{"run_id", run_id}, {"error", logging::display(e.fmt())}});
}

}  // namespace

Result<void> RunHistoryService::push(const SyncRunRecord& record,
                                     const std::string& user_id) const {
  if (QM_TRY(send_record(record, user_id))) {
    if (auto r = store_.remove(record.run_id); !r) log_delete_failure(record.run_id, r.error());
  }
  return {};
}

void RunHistoryService::flush_pending(const std::string& user_id) const {
  auto pending = store_.query_records(kPendingRunsSql, {user_id});
  if (!pending) {
    logging::warn(kRunHistoryServiceTarget,
                  "run-history: list_pending failed \u2014 skipping flush",
                  {{"error", logging::display(pending.error().fmt())}});
    return;
  }
  if (pending->empty()) return;
  logging::info(kRunHistoryServiceTarget, "run-history: flushing pending runs",
                {{"count", pending->size()}});
  // One transaction per batch of accepted rows instead of one per row.
  std::vector<std::string> accepted;
  auto settle = [&] {
    if (accepted.empty()) return;
    if (auto r = store_.remove_all(accepted); !r)
      for (const auto& id : accepted) log_delete_failure(id, r.error());
    accepted.clear();
  };
  for (const SyncRunRecord& record : *pending) {
    auto r = cancel_.is_cancelled() ? Result<bool>(AppError::cancelled("run-history flush"))
                                    : send_record(record, user_id);
    if (!r) {
      settle();
      logging::warn(kRunHistoryServiceTarget,
                    "run-history: flush push failed \u2014 remaining rows stay pending",
                    {{"error", logging::display(r.error().fmt())}, {"run_id", record.run_id}});
      return;
    }
    if (*r) accepted.push_back(record.run_id);
    if (accepted.size() >= kFlushDeleteBatch) settle();
  }
  settle();
}

Result<std::vector<SyncRunRecord>> RunHistoryService::fetch(std::uint32_t limit) const {
  const std::string url =
      base_ + "/sync-runs?limit=" + std::to_string(std::min<std::uint32_t>(limit, 100));
  const OnceTexts texts{kRunHistoryServiceTarget,
                        "run-history fetch got 401 \u2014 forcing token refresh for retry",
                        kEndpoint};
  platform::HttpResponse answer = QM_TRY(send_with_one_refresh(
      *tokens_, [&](const std::string& token) { return send_get(url, token); }, texts));
  if (!answer.is_success()) return http_status_error("sync-runs GET", answer, kEndpoint);

  auto decoded = [&]() -> platform::JsonResult<std::vector<SyncRunRecord>> {
    platform::Json body = QM_TRY(platform::parse_json_strict(answer.body));
    QM_TRY(platform::expect_object(body, "SyncRunListResponse"));
    const platform::Json* runs = QM_TRY(platform::require_array(body, "runs"));
    QM_TRY(platform::optional_string(body, "nextCursor"));
    std::vector<SyncRunRecord> out;
    out.reserve(runs->size());
    for (const platform::Json& run : *runs) out.push_back(QM_TRY(sync_run_record_from_json(run)));
    return out;
  }();
  if (!decoded) return decode_error("sync-runs decode", answer, decoded.error().message);
  return std::move(decoded).value();
}

}  // namespace qm::orchestrator
