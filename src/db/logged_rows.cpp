#include "db/logged_rows.h"

namespace qm::db {

void RowLogger::drop(const std::string& error) {
  ++dropped_;
  if (log_.fields == RowDropLog::Fields::Store) {
    logging::debug("row_drop", log_.row,
                   {{"context", std::string(log_.context)}, {"error", error}});
  } else {
    logging::debug("parse", log_.row,
                   {{"extractor", std::string(log_.context)},
                    {"dropped_so_far", dropped_},
                    {"error_code", "parse.row_drop"},
                    {"error", error}});
  }
}

void RowLogger::summarize(std::size_t kept) const {
  if (dropped_ == 0) return;
  if (log_.fields == RowDropLog::Fields::Store) {
    logging::warn("row_drop", log_.summary,
                  {{"context", std::string(log_.context)}, {"dropped", dropped_}, {"kept", kept}});
  } else if (log_.with_total) {
    logging::warn(log_.summary_target, log_.summary,
                  {{"extractor", std::string(log_.context)},
                   {"dropped_rows", dropped_},
                   {"kept_rows", kept},
                   {"total_rows", dropped_ + kept}});
  } else {
    logging::warn(log_.summary_target, log_.summary,
                  {{"extractor", std::string(log_.context)},
                   {"dropped_rows", dropped_},
                   {"kept_rows", kept}});
  }
}

}  // namespace qm::db
