#pragma once
// Pieces the three iMessage runs share: the window and range they send, the counts of
// their result, the run's service client, and the parse raced against cancellation.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/user_profile_service.h"
#include "orchestrator/sync_runs.h"
#include "parse/models.h"
#include "upload/sync_service.h"
#include "upload/upload_service.h"

namespace qm::orchestrator {

inline constexpr const char* kSyncAllTarget = "orchestrator::sync_all";

// 1980-01-01T00:00:00Z, the earliest start a run sends.
platform::UtcTime window_floor();
// RFC 3339 with "+00:00" and a fraction only when needed.
std::string range_text(platform::UtcTime t);
// A window bound as the reader takes it (a zone-less time read as UTC).
platform::LocalTime reader_time(platform::UtcTime t);

// The first "imessages" source of the profile that carries extra data, or null.
const auth::ExternalSourceExtraData* imessage_extra(const auth::UserProfileResponse* profile);
// `primary`, else `fallback`; 0 when neither or when the id is the Mac's (>= 1e9).
std::int64_t phone_id(std::optional<std::int32_t> primary, std::optional<std::int32_t> fallback);

// Distinct message ids whose text holds something besides white space and U+FFFC.
std::uint64_t text_message_count(const std::vector<parse::ConversationUpload>& conversations);
std::uint64_t chats_with_messages(const std::vector<parse::ConversationUpload>& conversations);
// The earliest message timestamp as RFC 3339 UTC with whole seconds and "Z".
std::optional<std::string> oldest_message_at(
    const std::vector<parse::ConversationUpload>& conversations);
std::uint64_t unresolved_count(const std::vector<parse::AttachmentDto>& attachments);

// The run's service client: the shared HTTP client, the API base URL and the run
// account's token source.
upload::UploadService make_uploader(const RunContext& ctx);
// The run's sync service on that client, the account's retry queue under `label`.
Result<upload::SyncService> make_sync_service(const RunContext& ctx, const std::string& cache_db,
                                              const std::string& label);
// A token of the run's account, or the Auth error that ends a run without one.
Result<void> check_run_token(const RunContext& ctx);
// POST "<source>/sync_complete" {"source","is_complete"} for `user` (one forced refresh
// after a 401, a second 401 reported).
Result<void> post_sync_complete(const state::AppState& st, const RunUser& user,
                                auth::SyncSource source, bool is_complete);

// The messages a run's passes left out as too large for the service: each stands
// unheld in its chat, even where a complete window holds its date (the service has just
// refused it), so the chat's windows stay open and it is not marked complete.
// Answers how many there are (the run does not count them as new).
std::uint64_t hold_open_for(const std::vector<upload::LeftOutMessage>& left_out,
                            upload::UnheldMessages& unheld);
// The files found for the upload that the staging set aside (they could not be copied
// for it): each message holding one stands unheld in its chat, shown held by no window,
// so the chat's windows stay open and it is not marked complete; a later run reads the
// message again and sends the file (the ledger counts it as not resolved). Files of a
// kind never sent are left out. Answers how many files.
std::uint64_t hold_open_unstaged(const parse::ParseResult& r, upload::UnheldMessages& unheld);
// The message rows the read could not map, never sent: each stands unheld in its chat at
// its date, shown held by no window (the windows closed before were closed without it);
// one whose chat or date could not be read leaves no window shown held. So no window that
// may hold one closes, nor is its chat marked complete. Answers how many there are.
std::uint64_t hold_open_for_unreadable(const parse::ParseResult& r, upload::UnheldMessages& unheld);
// The counts of a run that sent `conversations` (`text_count` of their messages with
// text) with `attachments` files, `uploaded` of them taken by the service.
void set_sent_counts(SourceResult& out, const std::vector<parse::ConversationUpload>& conversations,
                     std::uint64_t text_count, std::size_t attachments, std::uint64_t uploaded);
// The chats whose range a run closes: those the request named, else those it sent
// messages of.
std::set<std::string> chats_to_close(const RunContext& ctx,
                                     const std::vector<parse::ConversationUpload>& conversations);
// A run with nothing new still owes the retry queue a drain before it can call the
// source complete; `log_text` says which run found it so. The files it sent.
Result<upload::UploadedSet> drain_pending_retries(const RunContext& ctx,
                                                  const std::string& cache_db,
                                                  const std::string& label, const char* log_text);
// Stages the parse's attachments and prepares the staged images (HEIC always, others
// when image processing is on); the list then points at the files to send.
Result<void> prepare_attachments(const RunContext& ctx, parse::ParseResult& r);

// Work started on its own thread at construction and awaited later, so a run can do
// other things meanwhile. Internal(`panic_prefix` + what) when it threw; a run that
// stops waiting leaves it to finish on its own and its result is dropped.
template <class T>
class StartedWork {
 public:
  StartedWork(std::function<Result<T>()> work, const char* panic_prefix)
      : cell_(std::make_shared<Cell>()) {
    std::thread([cell = cell_, work = std::move(work), panic_prefix] {
      std::optional<Result<T>> r;
      try {
        r.emplace(work());
      } catch (const std::exception& e) {
        r.emplace(AppError::internal(std::string(panic_prefix) + e.what()));
      } catch (...) {
        r.emplace(AppError::internal(std::string(panic_prefix) + "unknown failure"));
      }
      {
        std::lock_guard lock(cell->mu);
        cell->result = std::move(r);
      }
      cell->cv.notify_all();
    }).detach();
  }

  // The work's result, or Cancelled(`cancelled_text`) when the token wins. Once only.
  Result<T> await(const platform::CancellationToken& cancel, const char* cancelled_text) {
    std::unique_lock lock(cell_->mu);
    if (!cancel.wait(lock, cell_->cv, [&] { return cell_->result.has_value(); }))
      return AppError::cancelled(cancelled_text);
    return std::move(*cell_->result);
  }

 private:
  struct Cell {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
  };
  std::shared_ptr<Cell> cell_;
};

// Runs `work` on its own thread and waits for it or for the token, whichever comes
// first. Cancelled(`cancelled_text`) when the token wins (the work finishes on its own
// and its result is dropped); Internal(`panic_prefix` + what) when it threw.
template <class T>
Result<T> race_cancel(std::function<Result<T>()> work, const platform::CancellationToken& cancel,
                      const char* cancelled_text, const char* panic_prefix) {
  return StartedWork<T>(std::move(work), panic_prefix).await(cancel, cancelled_text);
}

}  // namespace qm::orchestrator
