#include "picker/listing_steps.h"

#include "db/logged_rows.h"
#include "logging/log.h"

namespace qm::picker {

Result<db::Statement> prepare_windowed(db::Database& conn, const std::string& sql,
                                       std::int64_t from, std::int64_t to, std::string_view lister,
                                       std::string_view what) {
  const std::string name = std::string(lister) + ": " + std::string(what);
  auto st = conn.prepare(sql);
  if (!st) return st.error().to_app_error("unknown", name + " prepare");
  st->bind(1, from).bind(2, to);
  if (st->bind_error()) return st->bind_error()->to_app_error("unknown", name + " query");
  return std::move(st).value();
}

std::optional<std::unordered_map<std::int64_t, ChatActivity>> read_activity(
    db::Database& conn, const std::string& sql, std::int64_t from, std::int64_t to,
    std::string_view lister) {
  auto st = conn.prepare(sql);
  if (st) st->bind(1, from).bind(2, to);
  if (!st || st->bind_error()) {
    const std::string err = !st ? st.error().message : st->bind_error()->message;
    logging::warn("picker", std::string(lister) + ": stage-1 activity query failed — full listing",
                  {{"error", logging::display(err)}});
    return std::nullopt;
  }
  struct Row3 {
    std::int64_t chat;
    std::optional<std::int64_t> date;
    bool inside;
  };
  const std::string context = std::string(lister) + ": stage-1 activity";
  std::unordered_map<std::int64_t, ChatActivity> out;
  db::visit_rows(
      *st, db::RowDropLog::store(context),
      [](const db::Row& r) -> platform::Expected<Row3, std::string> {
        Row3 x;
        x.chat = QM_TRY(r.i64(0));
        x.date = QM_TRY(r.opt_i64(1));
        x.inside = QM_TRY(r.opt_i64(2)).value_or(0) != 0;
        return x;
      },
      [&out](Row3&& r) {
        ChatActivity& a = out[r.chat];
        if (r.date && (!a.latest || *r.date > *a.latest)) a.latest = r.date;
        if (r.inside) ++a.count;
      });
  return out;
}

}  // namespace qm::picker
