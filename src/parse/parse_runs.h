#pragma once
// The two ways the sync runs read messages: the phone's sms.db out of a backup folder
// (a private copy), and the Mac's own chat.db (a consistent snapshot, ids moved into
// the Mac's range). Each copy lives in a folder made for the run (mode 0700) inside
// the user's private temporary folder and is removed on every path out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "parse/contact_resolver.h"
#include "parse/models.h"
#include "platform/cancel.h"

namespace qm::parse {

// Messages and attachments of the Mac's store carry their ROWID plus this.
inline constexpr std::int64_t kMacIdOffset = 1'000'000'000;

struct ImessageParse {
  ParseResult result;
  ContactResolver contacts;
};

struct MacParse {
  ParseResult result;
  ContactResolver contacts;
  // The snapshot's highest message ROWID plus kMacIdOffset (whole table).
  std::int64_t max_rowid_shifted = kMacIdOffset;
};

// A folder for one run's temporary files: "<prefix><uuid>" in the private temporary
// folder, mode 0700, removed with everything in it when the object goes.
class RunFolder {
 public:
  static Result<RunFolder> create(const std::string& prefix);
  RunFolder(RunFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Removes run folders with this prefix left by a process that died, once they are
// older than `min_age` (younger ones may belong to a run still going).
void sweep_stale_run_folders(const std::string& prefix, std::chrono::seconds min_age);

inline constexpr const char* kSmsParsePrefix = "quillmark_sms_parse_";
inline constexpr const char* kMacSnapshotPrefix = "quillmark_mac_chat_";

// Reads the phone backup at `backup_root`. `lower_bound_rowid` > 0: messages after
// that message's date. `first_known_id`: a backfill reads what lies before it.
Result<ImessageParse> parse_imessages_inner(
    const std::string& backup_root, std::int64_t lower_bound_rowid,
    std::optional<std::int64_t> first_known_id, std::optional<platform::LocalTime> window_start,
    std::optional<platform::LocalTime> window_end,
    std::optional<std::vector<std::string>> selected_chat_ids,
    const platform::CancellationToken* cancel = nullptr);

// Reads the Mac's store under the user's home folder.
Result<MacParse> parse_mac_messages_inner(std::optional<platform::LocalTime> window_start,
                                          std::optional<platform::LocalTime> window_end,
                                          std::optional<std::vector<std::string>> selected_chat_ids,
                                          const platform::CancellationToken* cancel = nullptr);

// Moves message ids, their attachment ids and attachment ids into the Mac's range;
// fails when a parsed id is already at or above the offset.
Result<void> shift_mac_ids(ParseResult& r);

// What a run ends with once it has sent what it could read of a damaged store (`store`
// names it, "sms.db"): the person learns the store is damaged, and the run has closed
// no window and marked no chat complete over what it could not read.
AppError damaged_store_error(std::string_view store, std::uint64_t messages_read);

}  // namespace qm::parse
