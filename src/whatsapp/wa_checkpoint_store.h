#pragma once
// The forward-run flag of the WhatsApp source ("wa_checkpoint" in the cache database):
// set when a forward run starts, cleared when it completes, so the next run knows the
// previous one was interrupted. Every operation opens its own connection.
#include <string>

#include "error/app_error.h"

namespace qm::whatsapp {

class WaCheckpointStore {
 public:
  // Creates the table and adds the columns of later versions to an older one.
  static Result<WaCheckpointStore> open(std::string db_path);
  // False when no run was ever marked.
  Result<bool> read_forward_run() const;
  Result<void> mark_forward_run_started() const;
  Result<void> clear_forward_run() const;

 private:
  explicit WaCheckpointStore(std::string db_path) : db_path_(std::move(db_path)) {}
  std::string db_path_;
};

}  // namespace qm::whatsapp
