#include "orchestrator/source_coverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "logging/log.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/range_closing.h"
#include "orchestrator/run_support.h"
#include "parse/discovery.h"
#include "parse/mac_store.h"
#include "parse/transformer.h"
#include "platform/folders.h"

namespace qm::orchestrator {

namespace {

constexpr std::int64_t kMacIdStart = 1'000'000'000;

// Whether the service holds messages of the account sent from `source`: the profile's
// lowest id is the phone's below the Mac's range, its highest the Mac's in it.
bool service_holds_from(const RunContext& ctx, const std::string& source) {
  const auth::ExternalSourceExtraData* extra = imessage_extra(ctx.profile);
  if (extra == nullptr) return false;
  if (source == kSourceMac) {
    const auto last = extra->last_imsg_id ? extra->last_imsg_id : extra->last_msg_id;
    return last && *last >= kMacIdStart;
  }
  const auto first = extra->first_imsg_id ? extra->first_imsg_id : extra->first_msg_id;
  return first && *first > 0 && *first < kMacIdStart;
}

// The phone backups on this computer, as `parse::backup_identity` names them: the one the
// sync was asked for and each one in the backup folder.
std::vector<std::string> phone_backups_present(const RunContext& ctx) {
  std::vector<std::string> out;
  // "mac://messages" (the Mac's store alone) names no folder.
  if (std::filesystem::path(ctx.backup_path).is_absolute())
    if (auto id = parse::backup_identity(ctx.backup_path)) out.push_back(std::move(*id));
  if (ctx.state && ctx.state->settings) {
    if (auto folder = ctx.state->settings->get_or_default_backup_dir()) {
      for (const auto& b : parse::scan_roots({{*folder, 2}}))
        if (auto id = parse::backup_identity(b.backup_path)) out.push_back(std::move(*id));
    } else {
      logging::warn("im_ledger", "backup folder unknown — its phone backups not looked at",
                    {{"error", folder.error().fmt()}});
    }
  }
  return out;
}

// The Mac's store is on this computer: its chat.db stands in the home's Messages folder
// (one that cannot be looked at counts as there).
bool mac_store_present() {
  const auto home = platform::home_dir();
  if (!home) return false;
  struct stat st {};
  return ::lstat((parse::mac_messages_dir(*home) / "chat.db").c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

OtherSource other_source(const RunContext& ctx, const upload::GuidLedger* ledger,
                         const std::string& other) {
  OtherSource o;
  o.name = other;
  const bool phone = other != kSourceMac;
  const std::vector<std::string> backups =
      phone ? phone_backups_present(ctx) : std::vector<std::string>{};
  o.present = phone ? !backups.empty() : mac_store_present();
  o.synced = (phone ? ctx.phone_selected : ctx.mac_selected) || service_holds_from(ctx, other) ||
             o.present;
  if (ledger == nullptr) return o;
  if (auto c = ledger->coverage(other)) {
    o.coverage = std::move(c).value();
  } else {
    logging::warn("im_ledger", "source coverage unreadable — taken as none",
                  {{"source", other}, {"error", c.error().fmt()}});
  }
  if (o.coverage) o.synced = true;
  // A phone's read shows what the backup it read held: another backup, or the same phone
  // backed up anew, may hold messages dated inside it that no run has sent.
  if (phone && o.coverage &&
      (!o.coverage->read_of ||
       std::any_of(backups.begin(), backups.end(),
                   [&](const std::string& b) { return b != *o.coverage->read_of; }))) {
    logging::info("resync",
                  "iMessage: the phone's last whole read was of another backup than the one "
                  "here — taken as none");
    o.coverage.reset();
  }
  if (!o.synced && !phone) o.synced = ledger->mac_cursor().value_or(0) > 0;
  return o;
}

void limit_to_other(const OtherSource& other, upload::UnheldMessages& unheld) {
  if (!other.synced) return;
  if (!other.coverage) {
    logging::info("resync",
                  "iMessage: windows left open \u2014 the account's other source has not been read "
                  "whole yet",
                  {{"other_source", other.name}});
    unheld.hold_nothing();
    return;
  }
  unheld.limit(other.coverage->from, other.coverage->to);
  unheld.note_all(other.coverage->unheld);
}

bool reads_whole_source(const RunContext& ctx, platform::UtcTime start) {
  return !ctx.chat_ids && !ctx.window_end && start == window_floor();
}

void record_coverage(const upload::GuidLedger& ledger, const std::string& source,
                     platform::UtcTime from, platform::UtcTime to,
                     const upload::UnheldMessages& own, std::optional<std::string> read_of) {
  // A read that shows nothing held (a message it could not place) records a coverage
  // that holds nothing, in place of what an earlier read showed.
  upload::SourceCoverage c{from, own.holds_nothing() ? from : to, own.noted(), std::move(read_of)};
  if (auto r = ledger.set_coverage(source, c); !r)
    logging::warn("im_ledger", "source coverage write failed (windows stay open)",
                  {{"source", source}, {"error", r.error().fmt()}});
}

std::unordered_set<std::string> unanswered_stores(const upload::GuidLedger& ledger,
                                                  const OtherSource& other) {
  if (!other.present) return {};
  auto in_flight = ledger.unanswered_in_flight(other.name);
  if (!in_flight) {
    logging::warn("im_ledger", "stores in flight unreadable \u2014 taken as none",
                  {{"source", other.name}, {"error", in_flight.error().fmt()}});
    return {};
  }
  return std::move(in_flight).value();
}

std::uint64_t skip_unanswered(parse::ParseResult& r,
                              const std::unordered_set<std::string>& in_flight,
                              upload::UnheldMessages& unheld) {
  if (in_flight.empty()) return 0;
  const parse::HandleTable handles = parse::make_handle_table(r.handles);
  const parse::ChatTable chats = parse::make_chat_table(r.chats);
  const std::unordered_set<std::int64_t> available = available_attachments(r);
  std::size_t skipped = 0;
  std::uint64_t waiting = 0;
  std::erase_if(r.messages, [&](const parse::MessageDto& m) {
    if (!m.guid || !in_flight.count(m.guid->str())) return false;
    ++skipped;
    if (has_content_to_send(m, available)) {
      ++waiting;
      unheld.note_unshown(parse::conversation_key(m, chats, handles), m.date);
    }
    return true;
  });
  if (skipped == 0) return 0;
  retain_referenced_attachments(r);
  logging::info("im_ledger",
                "messages the account's other source stored without an answer left for it",
                {{"messages", skipped}});
  return waiting;
}

bool ledger_knows_account(const upload::GuidLedger& ledger) {
  if (ledger.mac_cursor().value_or(0) > 0) return true;
  // A store that left without an answer: the service may hold its messages already.
  if (ledger.any_in_flight().value_or(true)) return true;
  for (const char* source : {kSourceBackup, kSourceMac})
    if (auto c = ledger.coverage(source); !c || *c) return true;
  auto rows = ledger.user_rows(0);
  // More than none: the user has rows. Unreadable: taken as known (the safe reading).
  return !rows || !*rows;
}

}  // namespace qm::orchestrator
