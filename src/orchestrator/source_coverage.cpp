#include "orchestrator/source_coverage.h"

#include "logging/log.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/range_closing.h"
#include "orchestrator/run_support.h"
#include "parse/transformer.h"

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

}  // namespace

OtherSource other_source(const RunContext& ctx, const upload::GuidLedger* ledger,
                         const std::string& other) {
  OtherSource o;
  o.name = other;
  o.synced = (other == kSourceMac ? ctx.mac_selected : ctx.phone_selected) ||
             service_holds_from(ctx, other);
  if (ledger == nullptr) return o;
  if (auto c = ledger->coverage(other)) {
    o.coverage = std::move(c).value();
  } else {
    logging::warn("im_ledger", "source coverage unreadable \u2014 taken as none",
                  {{"source", other}, {"error", c.error().fmt()}});
  }
  if (o.coverage) o.synced = true;
  if (!o.synced && other == kSourceMac) o.synced = ledger->mac_cursor().value_or(0) > 0;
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
                     const upload::UnheldMessages& own) {
  upload::SourceCoverage c{from, to, own.noted()};
  if (auto r = ledger.set_coverage(source, c); !r)
    logging::warn("im_ledger", "source coverage write failed (windows stay open)",
                  {{"source", source}, {"error", r.error().fmt()}});
}

std::unordered_set<std::string> unanswered_stores(const upload::GuidLedger& ledger,
                                                  const std::string& other) {
  auto in_flight = ledger.unanswered_in_flight(other);
  if (!in_flight) {
    logging::warn("im_ledger", "stores in flight unreadable \u2014 taken as none",
                  {{"source", other}, {"error", in_flight.error().fmt()}});
    return {};
  }
  return std::move(in_flight).value();
}

void skip_unanswered(parse::ParseResult& r, const std::unordered_set<std::string>& in_flight,
                     upload::UnheldMessages& unheld) {
  if (in_flight.empty()) return;
  const parse::HandleTable handles = parse::make_handle_table(r.handles);
  const parse::ChatTable chats = parse::make_chat_table(r.chats);
  const std::unordered_set<std::int64_t> available = available_attachments(r);
  std::size_t skipped = 0;
  std::erase_if(r.messages, [&](const parse::MessageDto& m) {
    if (!m.guid || !in_flight.count(m.guid->str())) return false;
    ++skipped;
    if (has_content_to_send(m, available))
      unheld.note_unshown(parse::conversation_key(m, chats, handles), m.date);
    return true;
  });
  if (skipped == 0) return;
  retain_referenced_attachments(r);
  logging::info("im_ledger",
                "messages the account's other source stored without an answer left for it",
                {{"messages", skipped}});
}

bool ledger_knows_account(const upload::GuidLedger& ledger) {
  if (ledger.mac_cursor().value_or(0) > 0) return true;
  for (const char* source : {kSourceBackup, kSourceMac})
    if (auto c = ledger.coverage(source); !c || *c) return true;
  auto rows = ledger.user_rows(0);
  // More than none: the user has rows. Unreadable: taken as known (the safe reading).
  return !rows || !*rows;
}

}  // namespace qm::orchestrator
