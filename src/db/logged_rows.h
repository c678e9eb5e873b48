#pragma once
// The row reader every store and every foreign-database reader uses: steps a statement,
// maps each row, skips and counts the rows whose mapping fails, and logs them with the
// caller's own texts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "logging/log.h"

namespace qm::db {

// The lines a reader writes about dropped rows.
struct RowDropLog {
  enum class Fields {
    // A local store: per row {context, error} under "row_drop"; the summary
    // {context, dropped, kept} under "row_drop".
    Store,
    // A foreign database: per row {extractor, dropped_so_far, error_code, error} under
    // "parse"; the summary {extractor, dropped_rows, kept_rows[, total_rows]} under
    // `summary_target`.
    Reader,
  };
  Fields fields = Fields::Store;
  std::string_view context;  // "context" or "extractor"
  std::string_view row = "row dropped";
  std::string_view summary = "rows dropped due to row-level mapping errors";
  bool with_total = false;
  std::string_view summary_target = "im_diag";

  static RowDropLog store(std::string_view context) { return RowDropLog{.context = context}; }
  static RowDropLog reader(std::string_view extractor, std::string_view row,
                           std::string_view summary, bool with_total = false,
                           std::string_view summary_target = "im_diag") {
    return RowDropLog{Fields::Reader, extractor, row, summary, with_total, summary_target};
  }
};

// Counts and logs dropped rows, one line each, and the summary on request.
class RowLogger {
 public:
  explicit RowLogger(RowDropLog log) : log_(log) {}
  void drop(const std::string& error);
  std::size_t dropped() const { return dropped_; }
  // The summary warning, only when a row was dropped.
  void summarize(std::size_t kept) const;

 private:
  RowDropLog log_;
  std::size_t dropped_ = 0;
};

// Steps `stmt`, maps each row with `map` (Row -> Expected<T, std::string>) and hands
// each record to `use`, so a caller that folds the rows never holds them all. A failure
// of the query itself ends the iteration like the end of rows, counted as one dropped row;
// the answer is true then (the rows after it were never read).
template <class Map, class Use>
bool visit_rows(Statement& stmt, const RowDropLog& log, Map&& map, Use&& use) {
  RowLogger drops(log);
  std::size_t kept = 0;
  bool ended_early = false;
  for (;;) {
    auto more = stmt.step();
    if (!more) {
      drops.drop(more.error().message);
      ended_early = true;
      break;
    }
    if (!*more) break;
    auto rec = map(stmt.row());
    if (rec) {
      use(std::move(rec).value());
      ++kept;
    } else {
      drops.drop(rec.error());
    }
  }
  drops.summarize(kept);
  return ended_early;
}

// The records of `visit_rows`, in order; `ended_early`, when given, is set when a failed
// step ended them.
template <class T, class Map>
std::vector<T> read_rows(Statement& stmt, const RowDropLog& log, Map&& map,
                         bool* ended_early = nullptr) {
  std::vector<T> out;
  const bool early =
      visit_rows(stmt, log, std::forward<Map>(map), [&out](T&& r) { out.push_back(std::move(r)); });
  if (ended_early != nullptr && early) *ended_early = true;
  return out;
}

template <class T>
struct LoggedRows {
  template <class Map>
  static std::vector<T> logged(Statement& stmt, const RowDropLog& log, Map&& map,
                               bool* ended_early = nullptr) {
    return read_rows<T>(stmt, log, std::forward<Map>(map), ended_early);
  }
  // A local store's rows, logged under its `context`.
  template <class Map>
  static std::vector<T> logged(Statement& stmt, std::string_view context, Map&& map) {
    return read_rows<T>(stmt, RowDropLog::store(context), std::forward<Map>(map));
  }
};

}  // namespace qm::db
