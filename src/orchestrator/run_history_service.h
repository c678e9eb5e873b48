#pragma once
// The client of the service's "sync-runs" endpoint: pushes outbox records one at a
// time and deletes or marks their rows by the answer, flushes a user's waiting records
// oldest first, and fetches the service's copy of the history for the listing.
//
// A record belongs to the user who ran it: every POST is preceded by a check that the
// session still holds that user, so a sign-out and another sign-in never file one
// account's run (chat identifiers included) in the other account.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/models.h"
#include "error/app_error.h"
#include "orchestrator/run_history_store.h"
#include "platform/cancel.h"
#include "platform/http_client.h"
#include "upload/token_source.h"

namespace qm::orchestrator {

inline constexpr const char* kRunHistoryServiceTarget = "orchestrator::run_history_service";

inline constexpr std::size_t kFlushDeleteBatch = 100;

class RunHistoryService {
 public:
  // `api_base` as configured; trailing "/" characters are dropped. `cancel` aborts
  // requests in flight and stops a flush (the program is quitting).
  RunHistoryService(RunHistoryStore store, std::shared_ptr<platform::HttpClient> http,
                    std::string api_base, std::shared_ptr<auth::SessionSlot> session,
                    std::shared_ptr<upload::TokenSource> tokens,
                    platform::CancellationToken cancel = {});

  const RunHistoryStore& store() const { return store_; }

  // Sends `record` of `user_id`. Success: the service accepted it (row deleted) or
  // refused it for good with 400 or 422 (row marked 'rejected'). Failure: the row stays
  // pending (also when the session no longer holds `user_id`).
  Result<void> push(const SyncRunRecord& record, const std::string& user_id) const;
  // Pushes the user's pending records, oldest first, until the first failure. Never
  // fails; everything goes to the log. Accepted rows are deleted in batches of
  // kFlushDeleteBatch (and before it returns): a row whose deletion a crash prevented
  // is posted again next time, which the service's upsert by run id makes harmless.
  void flush_pending(const std::string& user_id) const;
  // GET "sync-runs?limit=<min(limit, 100)>".
  Result<std::vector<SyncRunRecord>> fetch(std::uint32_t limit) const;

  // One request each; an HTTP status is not a failure here.
  Result<platform::HttpResponse> send_post(const std::string& url, const std::string& token,
                                           const SyncRunRecord& record) const;
  Result<platform::HttpResponse> send_get(const std::string& url, const std::string& token) const;

 private:
  bool session_holds(const std::string& user_id) const;
  // The POST of `push` without the row's deletion: true when the service accepted the
  // record, false when it refused it for good (row marked 'rejected').
  Result<bool> send_record(const SyncRunRecord& record, const std::string& user_id) const;

  RunHistoryStore store_;
  std::shared_ptr<platform::HttpClient> http_;
  std::string base_;
  std::shared_ptr<auth::SessionSlot> session_;
  std::shared_ptr<upload::TokenSource> tokens_;
  platform::CancellationToken cancel_;
};

}  // namespace qm::orchestrator
