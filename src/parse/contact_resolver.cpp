#include "parse/contact_resolver.h"

#include "db/cache_db.h"
#include "logging/log.h"
#include "parse/mac_store.h"
#include "parse/sms_parser.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kOp = "unknown";

constexpr const char* kPhoneBookSql =
    "SELECT mv.value AS identifier, "
    "COALESCE(NULLIF(TRIM(COALESCE(p.First, '') || ' ' || COALESCE(p.Last, '')), ''), p.First, "
    "p.Last, p.Nickname, "
    "p.Organization) AS display_name "
    "FROM ABMultiValue mv "
    "JOIN ABPerson p ON mv.record_id = p.ROWID "
    "WHERE mv.property IN (3, 4, 5, 100, 101, 102, 103) AND mv.value IS NOT NULL AND mv.value != "
    "''";

constexpr const char* kMacBookSql =
    "SELECT v.ident, "
    "COALESCE(NULLIF(TRIM(COALESCE(r.ZFIRSTNAME, '') || ' ' || COALESCE(r.ZLASTNAME, '')), ''), "
    "r.ZNICKNAME, "
    "r.ZORGANIZATION) "
    "FROM (SELECT ZFULLNUMBER AS ident, ZOWNER AS owner FROM ZABCDPHONENUMBER "
    "UNION ALL SELECT ZADDRESS AS ident, ZOWNER AS owner FROM ZABCDEMAILADDRESS) v "
    "JOIN ZABCDRECORD r ON r.Z_PK = v.owner "
    "WHERE v.ident IS NOT NULL AND v.ident != ''";

using Pair = std::pair<std::string, std::string>;

platform::Expected<Pair, std::string> map_pair(const db::Row& r) {
  auto ident = QM_TRY(r.text(0));
  return Pair{std::move(ident), QM_TRY(r.opt_text(1)).value_or("")};
}
}  // namespace

std::string normalize_phone(std::string_view t) {
  while (t.starts_with("tel:")) t.remove_prefix(4);
  while (t.starts_with("sms:")) t.remove_prefix(4);
  std::string_view rest = t;
  bool plus = false;
  {
    std::size_t i = 0;
    while (i < rest.size()) {
      std::size_t at = i;
      char32_t c = platform::next_code_point(rest, i);
      if (!platform::is_white_space(c)) {
        plus = c == U'+';
        (void)at;
        break;
      }
    }
  }
  std::string out = plus ? "+" : "";
  for (char c : rest) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::optional<std::string> phone_suffix(std::string_view t) {
  if (t.find('@') != std::string_view::npos) return std::nullopt;
  std::string digits;
  for (char c : t) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() < 9) return std::nullopt;
  return digits.substr(digits.size() - 9);
}

ContactResolver ContactResolver::from_pairs(std::vector<Pair> pairs) {
  ContactResolver r;
  for (auto& [ident, name] : pairs) {
    if (name.empty()) continue;
    r.by_identifier_[platform::to_lower_full(ident)] = name;
    std::string n = normalize_phone(ident);
    if (!n.empty() && ident.find('@') == std::string::npos) {
      std::vector<std::string> variants{n};
      if (n.size() == 12 && n.starts_with("+1")) variants.push_back(n.substr(2));
      if (n.size() == 10 && !n.starts_with("+")) variants.push_back("+1" + n);
      if (n.starts_with("+")) variants.push_back(n.substr(1));
      for (const auto& v : variants) r.by_identifier_.try_emplace(platform::to_lower_full(v), name);
    }
    if (auto suffix = phone_suffix(ident)) {
      auto it = r.by_suffix_.find(*suffix);
      if (it == r.by_suffix_.end()) {
        r.by_suffix_.emplace(*suffix, name);
      } else if (it->second && *it->second != name) {
        it->second.reset();
      }
    }
  }
  return r;
}

std::string ContactResolver::resolve(std::string_view handle) const {
  if (auto it = by_identifier_.find(platform::to_lower_full(handle)); it != by_identifier_.end())
    return it->second;
  if (auto it = by_identifier_.find(normalize_phone(handle)); it != by_identifier_.end())
    return it->second;
  if (auto suffix = phone_suffix(handle)) {
    if (auto it = by_suffix_.find(*suffix); it != by_suffix_.end() && it->second)
      return *it->second;
  }
  return std::string(handle);
}

Result<ContactResolver> ContactResolver::load(const db::ForeignDb& book) {
  auto opened = db::open_immutable(book);
  if (!opened) return opened.error().to_app_error(kOp, "Cannot open AddressBook");
  auto st = opened->prepare(kPhoneBookSql);
  if (!st) return st.error().to_app_error(kOp, "AddressBook prepare");
  auto pairs = db::LoggedRows<Pair>::logged(*st, "contact_resolver::load", map_pair);
  return from_pairs(std::move(pairs));
}

ContactResolver ContactResolver::load_mac(const std::optional<fs::path>& home_in) {
  auto home = home_in ? home_in : platform::home_dir();
  if (!home) return empty();
  // Every address book is read from inside this folder, through the check.
  fs::path base = *home / "Library/Application Support/AddressBook";
  std::vector<fs::path> candidates{base / "AddressBook-v22.abcddb"};
  std::error_code ec;
  for (fs::directory_iterator it(base / "Sources", ec), end; !ec && it != end; it.increment(ec)) {
    candidates.push_back(it->path() / "AddressBook-v22.abcddb");
  }
  std::vector<Pair> all;
  for (const auto& c : candidates) {
    std::error_code fec;
    if (fs::symlink_status(c, fec).type() == fs::file_type::not_found) continue;
    auto fail = [&](const std::string& err) {
      logging::warn("parse", "Mac AddressBook read failed (skipped)",
                    {{"db", logging::display(platform::utf8_lossy(c.string()))}, {"error", err}});
    };
    auto opened = open_mac_db(db::ForeignDb{base, c}, "Cannot open AddressBook");
    if (!opened) {
      fail(opened.error().message());
      continue;
    }
    auto st = opened->conn.prepare(kMacBookSql);
    if (!st) {
      fail(st.error().message);
      continue;
    }
    auto pairs = db::LoggedRows<Pair>::logged(*st, "contact_resolver::macos_contacts", map_pair);
    for (auto& p : pairs) all.push_back(std::move(p));
  }
  logging::info("parse", "Mac AddressBook loaded",
                {{"contacts", all.size()}, {"dbs", candidates.size()}});
  return from_pairs(std::move(all));
}

}  // namespace qm::parse
