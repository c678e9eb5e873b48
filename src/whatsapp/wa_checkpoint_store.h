#pragma once
// The forward-run mark of the WhatsApp source, one per account ("wa_forward_unfinished"
// in the cache database, beside the machine-wide flag of "wa_checkpoint" that older
// versions kept): set when a forward run starts, cleared when it completes, so the
// account's next run knows its previous one was interrupted. Every operation opens its
// own connection.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace qm::whatsapp {

class WaCheckpointStore {
 public:
  // Creates the table and adds the columns of later versions to an older one.
  static Result<WaCheckpointStore> open(std::string db_path);
  // Whether `user_id`'s last forward run ended before it finished; false when none was
  // ever marked.
  Result<bool> read_forward_run(const std::string& user_id) const;
  Result<void> mark_forward_run_started(const std::string& user_id) const;
  Result<void> clear_forward_run(const std::string& user_id) const;

  // The media a run found in the backup but could not stage ("wa_unstaged_media", by the
  // chat's JID and the message's Z_PK): the service holds neither the file nor, for a
  // message that is nothing but it, the message, and its cursor may pass them by; the
  // account's next forward run reads those messages again.
  using MessageKey = std::pair<std::string, std::int64_t>;
  Result<std::set<MessageKey>> media_to_stage_again(const std::string& user_id) const;
  // What one run's staging did: `set_aside` are kept for a later run, `done` forgotten.
  Result<void> note_staging(const std::string& user_id, const std::vector<MessageKey>& set_aside,
                            const std::vector<MessageKey>& done) const;

 private:
  explicit WaCheckpointStore(std::string db_path) : db_path_(std::move(db_path)) {}
  std::string db_path_;
};

}  // namespace qm::whatsapp
