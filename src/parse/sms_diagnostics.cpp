#include "parse/sms_diagnostics.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "logging/log.h"
#include "parse/mac_store.h"
#include "parse/sms_parser.h"
#include "parse/sms_statements.h"
#include "platform/folders.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kDiagnosticsOp = "unknown";
}  // namespace

Result<void> probe_mac_chat_db(const std::optional<fs::path>& home_override) {
  auto home = home_override ? home_override : platform::home_dir();
  if (!home) return AppError::io(error::code::kIoUnspecified, "Cannot resolve home directory");
  auto opened = QM_TRY(open_mac_db(mac_chat_db(*home), "Cannot open chat.db"));
  auto st = opened.conn.prepare("SELECT COUNT(*) FROM message LIMIT 1");
  if (!st) return st.error().to_app_error(kDiagnosticsOp, "Cannot read chat.db");
  auto more = st->step();
  if (!more) return more.error().to_app_error(kDiagnosticsOp, "Cannot read chat.db");
  if (!*more) return AppError::database(kDiagnosticsOp, "Cannot read chat.db: no row");
  return {};
}

void log_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid,
                          std::int64_t window_start) {
  auto st = db.prepare(sms_sql::breakdown(schema));
  if (!st) return;
  struct Row {
    std::int32_t item_type, assoc, has_content, from_me;
    std::int64_t count = 0;
  };
  // Rows are counted here rather than grouped by the statement: a handful of kinds, so
  // no sort of every row (the scan is the whole cost).
  std::vector<Row> rows;
  st->bind(1, after_rowid).bind(2, window_start);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    const db::Row r = st->row();
    auto read = [&]() -> platform::Expected<Row, std::string> {
      Row x{};
      std::int32_t* small[] = {&x.item_type, &x.assoc, &x.has_content, &x.from_me};
      for (int i = 0; i < 4; ++i) {
        auto v = QM_TRY(r.opt_i32(i));
        if (!v) return platform::Unexpected{std::string("null")};
        *small[i] = *v;
      }
      return x;
    };
    auto x = read();
    if (!x) continue;
    auto same = [&](const Row& y) {
      return y.item_type == x->item_type && y.assoc == x->assoc &&
             y.has_content == x->has_content && y.from_me == x->from_me;
    };
    auto it = std::find_if(rows.begin(), rows.end(), same);
    if (it == rows.end()) it = rows.insert(rows.end(), *x);
    ++it->count;
  }
  // Largest kinds first; equal counts by kind.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(b.count, a.item_type, a.assoc, a.has_content, a.from_me) <
           std::tie(a.count, b.item_type, b.assoc, b.has_content, b.from_me);
  });
  std::int64_t total = 0;
  std::int64_t visible = 0;
  for (const auto& r : rows) {
    total += r.count;
    if (r.item_type == 0 && r.assoc == 0 && r.has_content == 1) visible += r.count;
  }
  const char* schema_text = schema_lower_name(schema);
  logging::info(
      "im_diag",
      "iMessage parser breakdown — visible_subset = item_type=0 + associated_message_type=0 + "
      "has_content "
      "(matches what the iPhone Messages app shows)",
      {{"schema", schema_text}, {"parser_total", total}, {"parser_visible_subset", visible}});
  for (const auto& r : rows) {
    logging::info("im_diag", "iMessage parser breakdown row",
                  {{"stage", "parser"},
                   {"schema", schema_text},
                   {"item_type", r.item_type},
                   {"associated_message_type", r.assoc},
                   {"has_content", r.has_content},
                   {"is_from_me", r.from_me},
                   {"count", r.count}});
  }
}

std::jthread start_parser_breakdown(db::Database& db, SchemaType schema, std::int64_t after_rowid,
                                    std::int64_t window_start) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  if (file != nullptr && *file != '\0') {
    if (auto second = open_messages_db(fs::path(file))) {
      if (const auto* token = db.interrupt_token()) second->interrupt_on(*token);
      try {
        return std::jthread(
            [own = std::move(second).value(), schema, after_rowid, window_start]() mutable {
              log_parser_breakdown(own, schema, after_rowid, window_start);
            });
      } catch (const std::system_error&) {
        // No thread to be had: the summary is read on the caller's connection below.
      }
    }
  }
  log_parser_breakdown(db, schema, after_rowid, window_start);
  return {};
}

}  // namespace qm::parse
