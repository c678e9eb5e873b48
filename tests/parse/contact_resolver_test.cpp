#include "parse/contact_resolver.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "parse/fixtures.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using test::exec_sql;

TEST(ContactResolver, NormalizePhone) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  + 1 555 123 4567", "+15551234567"},
      {"sms:5551234567", "5551234567"},
      {"tel:tel:+1 (555) 123-4567", "+15551234567"},
      {"sms:tel:+44 20", "4420"},  // "tel:" after "sms:" stays, so no leading plus
      {"no digits", ""},
      {"+", "+"},
      {"\xE2\x80\x83+33", "+33"},  // Unicode white space before the plus
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phone(c.in), c.out) << c.in;
}

TEST(ContactResolver, PhoneSuffix) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"+1 (555) 123-4567", "551234567"}, {"12345678", std::nullopt},
      {"123456789", "123456789"},         {"user123456789@example.com", std::nullopt},
      {"tel:0612345678", "612345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_suffix(c.in), c.out) << c.in;
}

TEST(ContactResolver, PrecedenceOfIdentifiersAndVariants) {
  const std::string d = "5551234567";
  {
    auto r = ContactResolver::from_pairs({{"+1 " + d, "A"}, {d, "B"}});
    EXPECT_EQ(r.resolve(d), "B");  // a later identifier replaces an earlier variant
    EXPECT_EQ(r.resolve("+1" + d), "A");
    EXPECT_EQ(r.resolve("1" + d), "A");
  }
  {
    auto r = ContactResolver::from_pairs({{d, "B"}, {"+1 555 123 4567", "A"}});
    EXPECT_EQ(r.resolve("+1" + d), "B");  // its variant came first
    EXPECT_EQ(r.resolve("+1 555 123 4567"), "A");
  }
  {
    auto r = ContactResolver::from_pairs({{"+1 555 123 4567", "A"}});
    EXPECT_EQ(r.resolve("tel:+1 (555) 123-4567"), "A");  // through the normalised form
  }
  {
    auto r = ContactResolver::from_pairs({{"+33 6 12 34 56 78", "Zoe"}});
    EXPECT_EQ(r.resolve("0612345678"), "Zoe");  // national form through the last nine digits
    EXPECT_EQ(r.resolve("33612345678"), "Zoe");
  }
}

TEST(ContactResolver, SuffixAmbiguityAndEmails) {
  auto shared = ContactResolver::from_pairs({{"+1 555 123 4567", "A"}, {"+44 55 5123 4567", "B"}});
  EXPECT_EQ(shared.resolve("0555 1234567"), "0555 1234567");  // ambiguous suffix: unchanged
  auto same = ContactResolver::from_pairs({{"+1 555 123 4567", "A"}, {"+44 55 5123 4567", "A"}});
  EXPECT_EQ(same.resolve("0555 1234567"), "A");

  auto r = ContactResolver::from_pairs(
      {{"Anna@Example.COM", "Anna"}, {"12345", "Short"}, {"x@y.z", ""}});
  EXPECT_EQ(r.resolve("anna@example.com"), "Anna");
  EXPECT_EQ(r.resolve("ANNA@EXAMPLE.COM"), "Anna");
  EXPECT_EQ(r.resolve("Other@Example.com"), "Other@Example.com");  // no match keeps its capitals
  EXPECT_EQ(r.resolve("x@y.z"), "x@y.z");                          // an empty name adds nothing
  EXPECT_EQ(r.resolve("9912345"), "9912345");  // fewer than nine digits: no suffix
  EXPECT_EQ(ContactResolver::empty().resolve("+15551234567"), "+15551234567");
}

TEST(ContactResolver, LoadsThePhonesAddressBook) {
  qm::test::TempDir dir;
  fs::path ab = dir / "AddressBook.sqlitedb";
  exec_sql(ab,
           "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Nickname "
           "TEXT, Organization TEXT);"
           "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property "
           "INTEGER, value TEXT);"
           "INSERT INTO ABPerson VALUES "
           "(1,'Ann','Lee',NULL,NULL),(2,NULL,NULL,NULL,'Acme'),(3,NULL,NULL,NULL,NULL),"
           "(4,'  ',NULL,'Nick',NULL);"
           "INSERT INTO ABMultiValue VALUES (1,1,3,'+1 555 000 "
           "1111'),(2,1,4,'ann@x.org'),(3,2,3,'5552223333'),"
           "(4,3,3,'+15554445555'),(5,1,22,'+15559999999'),(6,4,3,'+15556667777'),(7,1,3,X'00');");
  logging::Capture cap;
  auto r = ContactResolver::load(test::foreign(ab));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resolve("+15550001111"), "Ann Lee");
  EXPECT_EQ(r->resolve("ANN@x.org"), "Ann Lee");
  EXPECT_EQ(r->resolve("+1 555 222 3333"), "Acme");
  EXPECT_EQ(r->resolve("+15554445555"), "+15554445555");  // no name at all
  EXPECT_EQ(r->resolve("+15559999999"), "+15559999999");  // property not read
  // First name of spaces: the trimmed join is empty, then First itself (spaces) wins.
  EXPECT_EQ(r->resolve("+15556667777"), "  ");
  EXPECT_EQ(cap.find("rows dropped due to row-level mapping errors").size(), 1u);  // the blob value

  auto missing = ContactResolver::load(test::foreign(dir / "none.sqlitedb"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot open AddressBook: "));
}

TEST(ContactResolver, LoadsTheMacsAddressBooks) {
  qm::test::TempDir home;
  fs::path base = home / "Library/Application Support/AddressBook";
  const char* schema =
      "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME TEXT, "
      "ZNICKNAME TEXT, "
      "ZORGANIZATION TEXT);"
      "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER TEXT);"
      "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZADDRESS TEXT);";
  fs::create_directories(base / "Sources/S1");
  fs::create_directories(base / "Sources/S2");
  fs::create_directories(base / "Sources/S3");
  exec_sql(base / "Sources/S1/AddressBook-v22.abcddb",
           std::string(schema) +
               "INSERT INTO ZABCDRECORD VALUES (1,'Bo',NULL,NULL,NULL),(2,NULL,NULL,NULL,NULL);"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1,1,'+1 555 111 2222'),(2,2,'+15553334444');"
               "INSERT INTO ZABCDEMAILADDRESS VALUES (1,1,'bo@mac.com');");
  qm::test::write_file(base / "Sources/S2/AddressBook-v22.abcddb",
                       "not a database at all, just text");
  logging::Capture cap;
  auto r = ContactResolver::load_mac(home.path());
  EXPECT_EQ(r.resolve("+15551112222"), "Bo");
  EXPECT_EQ(r.resolve("bo@mac.com"), "Bo");
  EXPECT_EQ(cap.find("Mac AddressBook read failed (skipped)").size(), 1u);
  auto loaded = cap.find("Mac AddressBook loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(loaded[0], "contacts")),
            "3");  // the nameless one counts
  EXPECT_EQ(logging::value_text(*logging::field(loaded[0], "dbs")),
            "4");  // top file + three sources

  qm::test::TempDir bare;
  EXPECT_EQ(ContactResolver::load_mac(bare.path()).resolve("+15551112222"), "+15551112222");
}

}  // namespace
}  // namespace qm::parse
