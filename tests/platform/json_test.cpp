#include "platform/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm::platform {
namespace {

using ::testing::HasSubstr;

TEST(JsonStrictParse, AcceptsWellFormedDocumentsAndKeepsKeyOrder) {
  auto r = parse_json_strict(" {\"b\": 1, \"a\": [true, null, \"x\"], \"c\": {\"d\": -2.5}}\n\t ");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& j = *r;
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.begin().key(), "b");
  EXPECT_EQ(j["a"].size(), 3u);
  EXPECT_DOUBLE_EQ(j["c"]["d"].get<double>(), -2.5);

  auto arr = parse_json_strict("[1, 2]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->is_array());
}

TEST(JsonStrictParse, RejectsRepeatedKeysAtAnyDepthNamingKeyAndPosition) {
  struct Case {
    const char* text;
    const char* key_part;
    const char* where;
  };
  const Case cases[] = {
      {R"({"version": 1, "version": 2})", "duplicate field `version`", "line 1 column 24"},
      {"{\"a\": {\"x\": 1,\n \"x\": 2}}", "duplicate field `x`", "line 2 column 4"},
      {R"([{"ok": 1}, {"k": 1, "k": 1}])", "duplicate field `k`", "line 1 column 24"},
      {R"({"per_user": {"u1": {"has_seen_welcome_guide": true, "has_seen_welcome_guide": false}}})",
       "duplicate field `has_seen_welcome_guide`", "line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.key_part)) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.where)) << c.text;
  }
}

TEST(JsonStrictParse, SameKeyInSiblingObjectsIsNotARepeat) {
  auto r = parse_json_strict(R"({"a": {"id": 1}, "b": {"id": 2}, "id": 3})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["b"]["id"], 2);
}

TEST(JsonStrictParse, RejectsTrailingTextAndSyntaxErrors) {
  for (const char* text : {"{} x", "{}{}", "{\"a\":1},", "[1] ]", "", "   ", "{\"a\":}", "{'a':1}",
                           "[1,]", "{\"a\":1", "\"\xff\"", "nul"}) {
    auto r = parse_json_strict(text);
    EXPECT_FALSE(r.has_value()) << "accepted: " << text;
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
    }
  }
}

TEST(JsonStrictParse, RejectsRunawayNestingWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse_json_strict(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("nesting"));

  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_strict(ok).has_value());
}

Json parsed(const char* text) {
  auto r = parse_json_strict(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? *r : Json();
}

TEST(JsonFields, RequiredAndOptionalFieldsNameTheKey) {
  const Json obj =
      parsed(R"({"udid": "abc", "paired": true, "serialNumber": null, "name": 5, "ios": "17"})");

  EXPECT_EQ(require_string(obj, "udid").value(), "abc");
  EXPECT_TRUE(require_bool(obj, "paired").value());

  auto missing = require_bool(obj, "willEncrypt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `willEncrypt`");

  auto wrong = require_string(obj, "name");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, HasSubstr("`name`"));
  EXPECT_THAT(wrong.error().message, HasSubstr("expected a string"));

  // Optional: missing and null both mean absent; a wrong type is still an error.
  EXPECT_FALSE(optional_string(obj, "serialNumber").value().has_value());
  EXPECT_FALSE(optional_string(obj, "buildVersion").value().has_value());
  EXPECT_EQ(optional_string(obj, "ios").value(), std::optional<std::string>("17"));
  auto opt_wrong = optional_string(obj, "paired");
  ASSERT_FALSE(opt_wrong.has_value());
  EXPECT_THAT(opt_wrong.error().message, HasSubstr("`paired`"));

  // A required field given as null is a wrong type, not a missing one.
  auto null_required = require_string(obj, "serialNumber");
  ASSERT_FALSE(null_required.has_value());
  EXPECT_THAT(null_required.error().message, HasSubstr("null"));
  EXPECT_THAT(null_required.error().message, HasSubstr("`serialNumber`"));
}

TEST(JsonFields, NonObjectInputIsAnErrorNotACrash) {
  for (const char* text : {"[]", "null", "\"s\"", "3"}) {
    const Json v = parsed(text);
    EXPECT_FALSE(require_string(v, "k").has_value()) << text;
    EXPECT_FALSE(optional_string(v, "k").has_value()) << text;
    EXPECT_FALSE(require_int<std::uint64_t>(v, "k").has_value()) << text;
  }
}

TEST(JsonFields, IntegersAreRangeCheckedAndNeverFloats) {
  struct Case {
    const char* value;
    bool u8_ok, u16_ok, u32_ok, u64_ok, i64_ok;
  };
  const Case cases[] = {
      {"0", true, true, true, true, true},
      {"255", true, true, true, true, true},
      {"256", false, true, true, true, true},
      {"65535", false, true, true, true, true},
      {"65536", false, false, true, true, true},
      {"4294967295", false, false, true, true, true},
      {"4294967296", false, false, false, true, true},
      {"9223372036854775807", false, false, false, true, true},
      {"9223372036854775808", false, false, false, true, false},
      {"18446744073709551615", false, false, false, true, false},
      {"18446744073709551616", false, false, false, false, false},  // read as floating
      {"-1", false, false, false, false, true},
      {"-9223372036854775808", false, false, false, false, true},
      {"-9223372036854775809", false, false, false, false, false},
      {"1.0", false, false, false, false, false},
      {"1.5", false, false, false, false, false},
      {"1.5e9", false, false, false, false, false},
      {"1e3", false, false, false, false, false},
      {"\"7\"", false, false, false, false, false},
      {"true", false, false, false, false, false},
      {"null", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const Json obj = parsed((std::string("{\"n\": ") + c.value + "}").c_str());
    auto u8 = require_int<std::uint8_t>(obj, "n");
    auto u16 = require_int<std::uint16_t>(obj, "n");
    auto u32 = require_int<std::uint32_t>(obj, "n");
    auto u64 = require_int<std::uint64_t>(obj, "n");
    auto i64 = require_int<std::int64_t>(obj, "n");
    EXPECT_EQ(u8.has_value(), c.u8_ok) << c.value;
    EXPECT_EQ(u16.has_value(), c.u16_ok) << c.value;
    EXPECT_EQ(u32.has_value(), c.u32_ok) << c.value;
    EXPECT_EQ(u64.has_value(), c.u64_ok) << c.value;
    EXPECT_EQ(i64.has_value(), c.i64_ok) << c.value;
    const auto names_key = [&](const auto& e) {
      if (!e.has_value()) {
        EXPECT_THAT(e.error().message, HasSubstr("`n`")) << c.value;
      }
    };
    names_key(u8);
    names_key(u16);
    names_key(u32);
    names_key(u64);
    names_key(i64);
  }

  const Json obj =
      parsed(R"({"big": 18446744073709551615, "neg": -9223372036854775808, "pct": 256})");
  EXPECT_EQ(require_int<std::uint64_t>(obj, "big").value(), UINT64_MAX);
  EXPECT_EQ(require_int<std::int64_t>(obj, "neg").value(), INT64_MIN);
  auto pct = require_int<std::uint8_t>(obj, "pct");
  ASSERT_FALSE(pct.has_value());
  EXPECT_EQ(pct.error().message, "invalid value for `pct`: 256 is out of range for u8");
}

TEST(JsonFields, OptionalIntegers) {
  const Json obj = parsed(R"({"a": null, "b": 7, "c": -1})");
  EXPECT_FALSE(optional_int<std::uint64_t>(obj, "a").value().has_value());
  EXPECT_FALSE(optional_int<std::uint64_t>(obj, "missing").value().has_value());
  EXPECT_EQ(optional_int<std::uint64_t>(obj, "b").value(), std::optional<std::uint64_t>(7));
  auto neg = optional_int<std::uint64_t>(obj, "c");
  ASSERT_FALSE(neg.has_value());
  EXPECT_THAT(neg.error().message, HasSubstr("`c`"));
}

TEST(JsonFields, FloatingFieldsAcceptAnyNumber) {
  const Json obj = parsed(R"({"i": 3, "f": 12.25, "s": "1"})");
  EXPECT_DOUBLE_EQ(require_number(obj, "i").value(), 3.0);
  EXPECT_DOUBLE_EQ(require_number(obj, "f").value(), 12.25);
  EXPECT_FALSE(require_number(obj, "s").has_value());
  EXPECT_FALSE(optional_number(obj, "none").value().has_value());
}

TEST(JsonFields, EnumerationsMatchExactText) {
  const Json obj = parsed(R"({"full": "full", "inc": "incremental", "cap": "Full", "num": 1})");
  const auto modes = {std::string_view("full"), std::string_view("incremental")};
  EXPECT_EQ(require_enum(obj, "full", modes).value(), 0u);
  EXPECT_EQ(require_enum(obj, "inc", modes).value(), 1u);
  auto cap = require_enum(obj, "cap", modes);
  ASSERT_FALSE(cap.has_value());
  EXPECT_THAT(cap.error().message, HasSubstr("`Full`"));
  EXPECT_THAT(cap.error().message, HasSubstr("`cap`"));
  EXPECT_FALSE(require_enum(obj, "num", modes).has_value());
  EXPECT_FALSE(require_enum(obj, "absent", modes).has_value());
  EXPECT_FALSE(optional_enum(obj, "absent", modes).value().has_value());
}

TEST(JsonFields, NestedContainers) {
  const Json obj =
      parsed(R"({"per_user": {"u": {"has_seen_welcome_guide": true}}, "list": [1], "nul": null})");
  const Json* per_user = require_object(obj, "per_user").value();
  ASSERT_NE(per_user, nullptr);
  EXPECT_TRUE(
      require_bool(*require_object(*per_user, "u").value(), "has_seen_welcome_guide").value());
  EXPECT_EQ(require_array(obj, "list").value()->size(), 1u);
  EXPECT_EQ(optional_object(obj, "nul").value(), nullptr);
  EXPECT_EQ(optional_array(obj, "absent").value(), nullptr);

  auto not_array = require_array(obj, "per_user");
  ASSERT_FALSE(not_array.has_value());
  EXPECT_THAT(not_array.error().message, HasSubstr("`per_user`"));
  EXPECT_FALSE(require_object(obj, "list").has_value());
  EXPECT_FALSE(require_object(obj, "nul").has_value());
}

TEST(JsonDump, ReplacesInvalidUtf8InsteadOfFailing) {
  Json j = Json::object();
  j["path"] = std::string(
      "/tmp/a\xff"
      "b");
  j["ok"] = "caf\xc3\xa9";
  EXPECT_EQ(dump_json(j),
            "{\"path\":\"/tmp/a\xef\xbf\xbd"
            "b\",\"ok\":\"caf\xc3\xa9\"}");
}

TEST(JsonDump, IndentedAndCompactFormsRoundTrip) {
  const Json j = parsed(R"({"version": 1, "device_id": null, "per_user": {}})");
  EXPECT_EQ(dump_json(j), R"({"version":1,"device_id":null,"per_user":{}})");
  EXPECT_EQ(dump_json(j, 2), "{\n  \"version\": 1,\n  \"device_id\": null,\n  \"per_user\": {}\n}");
  auto back = parse_json_strict(dump_json(j, 2));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, j);
}

}  // namespace
}  // namespace qm::platform
