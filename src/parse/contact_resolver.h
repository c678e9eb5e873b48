#pragma once
// Names correspondents: a handle (phone number or e-mail address) to the contact's
// name from an address book, by identifier, normalised phone number or an
// unambiguous last nine digits; the handle itself when nothing matches.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/foreign_db.h"
#include "error/app_error.h"

namespace qm::parse {

// Removes leading "tel:" then "sms:", keeps the ASCII digits, with a leading "+" kept
// when the text (after white space) starts with one.
std::string normalize_phone(std::string_view text);
// The last nine ASCII digits; none for text with "@" or fewer than nine digits.
std::optional<std::string> phone_suffix(std::string_view text);

class ContactResolver {
 public:
  // The phone backup's address book (AddressBook.sqlitedb), read through the check.
  static Result<ContactResolver> load(const db::ForeignDb& book);
  // The Mac's address books under the home folder (the user's unless given); never fails.
  static ContactResolver load_mac(const std::optional<std::filesystem::path>& home = std::nullopt);
  static ContactResolver empty() { return ContactResolver(); }
  // (identifier, name) pairs in order; the order decides collisions.
  static ContactResolver from_pairs(std::vector<std::pair<std::string, std::string>> pairs);

  // The contact's name, or the handle unchanged.
  std::string resolve(std::string_view handle) const;

 private:
  std::unordered_map<std::string, std::string> by_identifier_;
  // Nine digits -> name; none marks a suffix two different names share.
  std::unordered_map<std::string, std::optional<std::string>> by_suffix_;
};

}  // namespace qm::parse
