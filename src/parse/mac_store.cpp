#include "parse/mac_store.h"

#include "logging/log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kMacStoreOp = "unknown";

// The run folders of listings and counts that read a copy of the Mac's store.
constexpr const char* kMacReadPrefix = "quillmark_mac_read_";
constexpr std::chrono::hours kMacReadStaleAge{6};
}  // namespace

db::ForeignDb mac_chat_db(const fs::path& home) {
  return db::ForeignDb{mac_messages_dir(home), mac_messages_dir(home) / "chat.db"};
}

namespace {
// Copies `db` with its log into `copy`; a refused log is left out with a warning.
Result<void> copy_mac_db(const db::ForeignDb& source, const fs::path& copy, const char* context) {
  const db::ForeignDb log{source.root, source.file.string() + "-wal"};
  auto copied = db::copy_with_log(source, log, copy);
  if (!copied) {
    const std::error_code ec = copied.error();
    if (error::is_disk_full(ec)) return AppError::io_ctx("copying a Messages database", ec);
    return AppError::database(kMacStoreOp, std::string(context) + ": " + db::refusal_text(ec));
  }
  if (copied->log_left_out) {
    logging::warn("parse", "write-ahead log left out",
                  {{"db", logging::display(platform::utf8_lossy(source.file.filename().string()))},
                   {"reason", *copied->log_left_out}});
  }
  return {};
}
}  // namespace

Result<fs::path> copy_mac_chat_db(const fs::path& home, const RunFolder& folder,
                                  const char* context) {
  const fs::path copy = folder.path() / "chat.db";
  QM_TRY(copy_mac_db(mac_chat_db(home), copy, context));
  return copy;
}

Result<OpenedDb> open_mac_db(const db::ForeignDb& source, const char* context) {
  platform::FilesInside store(source.root);
  const auto log = store.regular_file(source.file.string() + "-wal");
  if (!log || *log == 0) {
    auto conn = db::open_immutable(source);
    if (!conn) return conn.error().to_app_error(kMacStoreOp, context);
    return OpenedDb{std::nullopt, std::move(conn).value()};
  }
  // Rows still in the log: read from a private copy of the two, where SQLite applies it.
  sweep_stale_run_folders(kMacReadPrefix, kMacReadStaleAge);
  RunFolder folder = QM_TRY(RunFolder::create(kMacReadPrefix));
  const fs::path copy = folder.path() / source.file.filename();
  QM_TRY(copy_mac_db(source, copy, context));
  auto conn = db::Database::open(copy.string(), db::OpenOptions::read_only_file());
  if (!conn) return conn.error().to_app_error(kMacStoreOp, context);
  return OpenedDb{std::move(folder), std::move(conn).value()};
}

}  // namespace qm::parse
