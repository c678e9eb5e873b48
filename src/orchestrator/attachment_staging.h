#pragma once
// The files of an iMessage run between parse and upload: copied into the run's staging
// folder (under the user's private temporary folder), counted per message for the
// backup-gap report, and removed at the end unless media still waits for a retry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "parse/models.h"
#include "platform/cancel.h"
#include "upload/im_checkpoint_store.h"

namespace qm::orchestrator {

inline constexpr const char* kStagingFolderName = "quillmark_attachments";

// "<private temporary folder>/quillmark_attachments"; none when that folder cannot be had.
std::optional<std::filesystem::path> attachments_staging_dir();

// Copies every attachment with a located file into the staging folder and points its
// `resolved_path` at the copy: only a regular file, not a link, that lies inside `root`
// (the parse's attachments root), checked on the file it opens.
Result<std::vector<parse::AttachmentDto>> stage_im_attachments(
    std::vector<parse::AttachmentDto> attachments, const std::string& root,
    const platform::CancellationToken& cancel);

// Message GUID -> how many of its attachments are of an uploadable kind, for the gap
// count of `mark_backup_gaps` over `ledger`. Empty without a ledger or when it holds no
// Mac message still missing files: a run adds no such row, so there is no gap to count.
// `user_rows`, when given, are all of the ledger user's rows and answer that question.
std::map<std::string, std::uint64_t> backup_photo_counts(
    const parse::ParseResult& r, const upload::GuidLedger* ledger,
    const upload::LedgerRows* user_rows = nullptr);

// Removes the staging folder unless the retry queue still holds media: of any account,
// as every account's staged retries live in the one folder.
void cleanup_attachments_dir();

// Removes what runs that never reached their end (the program was killed) left in the
// iMessage and WhatsApp staging folders: every entry but the files a retry row of any
// user names, which the next drain sends from there; a folder goes too once empty.
// Only while no run stages: see `sweep_staging_leftovers_unless_syncing`. Nothing is
// removed from a folder whose retry rows cannot be read.
void sweep_staging_leftovers();

// Held by a sync from its start to its end: what it stages is its own, not a leftover.
// It holds this program's staging lock and a shared lock on a file beside the staging
// folders, which tells another program of the user (a second window, a headless one)
// that a run stages there now.
class StagingHold {
 public:
  StagingHold(std::unique_lock<std::mutex> lock, int fd) : lock_(std::move(lock)), fd_(fd) {}
  StagingHold(StagingHold&& o) noexcept;
  StagingHold& operator=(StagingHold&&) = delete;
  ~StagingHold();

 private:
  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
};
StagingHold hold_staging();
// Sweeps as above unless a sync of this program or of another one on this computer
// holds the staging folders (then nothing is removed).
void sweep_staging_leftovers_unless_syncing();

// The user's media waiting for a retry (0 when the store cannot be read).
std::uint64_t pending_retry_count(const std::string& user_id);

}  // namespace qm::orchestrator
