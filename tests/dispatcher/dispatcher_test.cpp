#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include "app/fake_app_handle.h"
#include "dispatcher/commands.h"
#include "logging/log.h"

namespace qm::dispatcher {
namespace {

using platform::Json;

struct Answer {
  int calls = 0;
  bool ok = false;
  Json body;
};

// Dispatches one call and waits for its task; the answer as the shell would see it.
struct Harness {
  std::vector<Command> table;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();

  std::pair<bool, std::shared_ptr<Answer>> call(const std::string& name, nlohmann::json args) {
    platform::TaskSpawner tasks;
    Dispatcher d(table, tasks, [this] { return Context{nullptr, app}; });
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv{name, std::move(args), [answer](bool ok, nlohmann::ordered_json body) {
                            ++answer->calls;
                            answer->ok = ok;
                            answer->body = std::move(body);
                          }};
    const bool handled = d.dispatch(std::move(inv));
    tasks.join_all();
    return {handled, answer};
  }
};

// A command with one key of every kind, and a body that counts its runs.
struct Probe {
  std::atomic<int> runs{0};
  std::optional<std::string> seen_opt;
  Command command() {
    return Command{"probe",
                   {{"text", ArgType::String},
                    {"flag", ArgType::Bool},
                    {"limit", ArgType::U32},
                    {"selection", ArgType::Object},
                    {"ids", ArgType::Array},
                    {"note", ArgType::String, true},
                    {"extra", ArgType::Any, true}},
                   [this](const Context&, const Args& a) -> Result<Json> {
                     ++runs;
                     seen_opt = a.opt_str("note");
                     return Json{{"text", a.str("text")}, {"limit", a.u32("limit")}};
                   }};
  }
};

nlohmann::json good_args() {
  return {{"text", "t"},
          {"flag", true},
          {"limit", 7},
          {"selection", nlohmann::json::object()},
          {"ids", {1, 2}}};
}

TEST(CommandTable, HoldsTheFortyFourNamesOnceWithCamelCaseKeys) {
  const auto table = command_table();
  std::set<std::string_view> names;
  for (const Command& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    for (const ArgSpec& a : c.args) {
      EXPECT_EQ(a.key.find('_'), std::string_view::npos) << c.name << " key " << a.key;
    }
  }
  EXPECT_EQ(names.size(), 44u);
  for (const char* landed : {"log_from_frontend", "export_logs", "open_external_url"}) {
    EXPECT_TRUE(names.count(landed)) << landed;
  }
}

TEST(Dispatch, MatchesOnlyTheExactName) {
  Harness h;
  h.table = command_table();
  // A landed command is taken; its wrong spellings are not, nor is a command whose
  // subsystem has not landed yet: the shell answers those itself.
  const char* not_ours[] = {"Open_external_url",
                            "open_external_url ",
                            " open_external_url",
                            "open_external",
                            "open_external_urlx",
                            "",
                            "LOGIN",
                            "login "};
  for (const char* name : not_ours) {
    auto [handled, answer] = h.call(name, {{"url", "https://example.test"}});
    EXPECT_FALSE(handled) << "'" << name << "'";
    EXPECT_EQ(answer->calls, 0) << "'" << name << "'";
  }
  auto [handled, answer] = h.call("open_external_url", {{"url", "https://example.test"}});
  EXPECT_TRUE(handled);
  EXPECT_EQ(answer->calls, 1);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(h.app->opened(), std::vector<std::string>{"https://example.test"});
}

TEST(Dispatch, BadArgumentsNeverReachTheBody) {
  struct Case {
    const char* what;
    const char* key;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"missing required text", "text", [](auto& j) { j.erase("text"); }},
      {"null required text", "text", [](auto& j) { j["text"] = nullptr; }},
      {"number for text", "text", [](auto& j) { j["text"] = 5; }},
      {"string for bool", "flag", [](auto& j) { j["flag"] = "true"; }},
      {"negative limit", "limit", [](auto& j) { j["limit"] = -1; }},
      {"fraction limit", "limit", [](auto& j) { j["limit"] = 1.5; }},
      {"limit beyond 32 bits", "limit", [](auto& j) { j["limit"] = 4294967296ull; }},
      {"array for object", "selection", [](auto& j) { j["selection"] = nlohmann::json::array(); }},
      {"object for array", "ids", [](auto& j) { j["ids"] = nlohmann::json::object(); }},
      {"number for optional text", "note", [](auto& j) { j["note"] = 1; }},
      {"NUL inside text", "text", [](auto& j) { j["text"] = std::string("/tmp/a\0b", 8); }},
      {"NUL ending optional text", "note", [](auto& j) { j["note"] = std::string("x\0", 2); }},
      {"text that is only a NUL", "text", [](auto& j) { j["text"] = std::string(1, '\0'); }},
      {"wrong-case key", "text",
       [](auto& j) {
         j["Text"] = j["text"];
         j.erase("text");
       }},
      {"snake-case key", "selection",
       [](auto& j) {
         j["selection_"] = j["selection"];
         j.erase("selection");
       }},
  };
  for (const Case& c : cases) {
    Probe probe;
    Harness h;
    h.table = {probe.command()};
    nlohmann::json args = good_args();
    c.change(args);
    auto [handled, answer] = h.call("probe", args);
    EXPECT_TRUE(handled) << c.what;
    EXPECT_EQ(probe.runs.load(), 0) << c.what;
    ASSERT_EQ(answer->calls, 1) << c.what;
    EXPECT_FALSE(answer->ok) << c.what;
    EXPECT_EQ(answer->body["code"], "shell.invalid_args") << c.what;
    const std::string msg = answer->body["message"];
    EXPECT_NE(msg.find("`" + std::string(c.key) + "`"), std::string::npos) << c.what << ": " << msg;
    EXPECT_NE(msg.find("`probe`"), std::string::npos) << c.what << ": " << msg;
  }
}

TEST(Dispatch, ArgumentsThatAreNotAnObjectAreRefused) {
  for (nlohmann::json args : {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(3)}) {
    Probe probe;
    Harness h;
    h.table = {probe.command()};
    auto [handled, answer] = h.call("probe", args);
    EXPECT_TRUE(handled);
    EXPECT_EQ(probe.runs.load(), 0);
    EXPECT_EQ(answer->body["code"], "shell.invalid_args");
  }
}

// A path cut at a NUL would act on another folder than the one named; the real command
// must refuse it before its body touches the file system (the harness has no state, so
// a body that ran would answer a panic instead).
TEST(Dispatch, RealCommandsRefuseTextHoldingANul) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  const Case cases[] = {
      {"set_backup_dir", {{"path", std::string("/tmp/a\0b", 8)}}, "path"},
      {"export_logs", {{"destinationPath", std::string("/tmp/x\0.zip", 11)}}, "destinationPath"},
      {"open_external_url", {{"url", std::string("https://example.test/\0", 22)}}, "url"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.table = command_table();
    auto [handled, answer] = h.call(c.command, c.args);
    EXPECT_TRUE(handled) << c.command;
    ASSERT_EQ(answer->calls, 1) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->body["code"], "shell.invalid_args") << c.command << ": " << answer->body;
    const std::string msg = answer->body["message"];
    EXPECT_NE(msg.find("`" + std::string(c.key) + "`"), std::string::npos) << msg;
    EXPECT_NE(msg.find("NUL"), std::string::npos) << msg;
    EXPECT_TRUE(h.app->opened().empty()) << c.command;
  }
}

TEST(Dispatch, OptionalKeyMissingOrNullBehaveTheSame) {
  for (bool with_null : {false, true}) {
    Probe probe;
    Harness h;
    h.table = {probe.command()};
    nlohmann::json args = good_args();
    if (with_null) {
      args["note"] = nullptr;
      args["extra"] = nullptr;
    }
    auto [handled, answer] = h.call("probe", args);
    ASSERT_TRUE(answer->ok) << answer->body.dump();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_FALSE(probe.seen_opt.has_value());
    EXPECT_EQ(answer->body, (Json{{"text", "t"}, {"limit", 7}}));
  }
  Probe probe;
  Harness h;
  h.table = {probe.command()};
  nlohmann::json args = good_args();
  args["note"] = "n";
  args["unknownKey"] = 1;  // keys the command does not name are ignored
  auto [handled, answer] = h.call("probe", args);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(probe.seen_opt, std::optional<std::string>("n"));
}

TEST(Dispatch, AnswersErrorsNullsAndPanics) {
  Harness h;
  h.table = {
      {"fails",
       {},
       [](const Context&, const Args&) -> Result<Json> {
         return AppError::network(error::code::kNetHttp5xx, "server error", 503, "users/profile");
       }},
      {"nothing", {}, returning_null([](const Context&, const Args&) -> Result<void> {
         return {};
       })},
      {"nothing_fails", {}, returning_null([](const Context&, const Args&) -> Result<void> {
         return AppError::other("refused");
       })},
      {"throws",
       {},
       [](const Context&, const Args&) -> Result<Json> {
         throw std::runtime_error("secret text");
       }},
      {"bad_utf8",
       {},
       [](const Context&, const Args&) -> Result<Json> {
         return Json(
             std::string("a\xff"
                         "b"));
       }},
      {"bad_utf8_key",
       {},
       [](const Context&, const Args&) -> Result<Json> {
         Json item = Json::object();
         item[std::string("k\xff")] = "fine";
         return Json::array({1, item});
       }},
  };

  auto [h1, fails] = h.call("fails", nlohmann::json::object());
  EXPECT_FALSE(fails->ok);
  EXPECT_EQ(
      fails->body,
      AppError::network(error::code::kNetHttp5xx, "server error", 503, "users/profile").to_json());
  EXPECT_EQ(fails->body["kind"], "Network");
  EXPECT_EQ(fails->body["status"], 503);

  // No arguments at all (null) is an empty object for a command without keys.
  auto [h2, nothing] = h.call("nothing", nullptr);
  EXPECT_TRUE(nothing->ok);
  EXPECT_TRUE(nothing->body.is_null());

  auto [h3, nothing_fails] = h.call("nothing_fails", nlohmann::json::object());
  EXPECT_FALSE(nothing_fails->ok);
  EXPECT_EQ(nothing_fails->body["code"], "other.unspecified");

  logging::Capture cap;
  auto [h4, throws] = h.call("throws", nlohmann::json::object());
  EXPECT_EQ(throws->calls, 1);
  EXPECT_FALSE(throws->ok);
  EXPECT_EQ(throws->body["kind"], "Internal");
  EXPECT_EQ(throws->body.dump().find("secret text"), std::string::npos);
  auto panics = cap.find("panic caught");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].target, "panic");
  EXPECT_EQ(logging::value_text(*logging::field(panics[0], "payload_type")), "String");

  auto [h5, bad] = h.call("bad_utf8", nlohmann::json::object());
  EXPECT_TRUE(bad->ok);
  EXPECT_EQ(bad->body, Json("a\xEF\xBF\xBD"
                            "b"));
  auto [h6, bad_key] = h.call("bad_utf8_key", nlohmann::json::object());
  EXPECT_TRUE(bad_key->ok);
  EXPECT_EQ(bad_key->body, Json::parse("[1, {\"k\xEF\xBF\xBD\": \"fine\"}]"));
}

TEST(Dispatch, CallsRunAsTheirOwnTasks) {
  // A body that waits for a later call would dead-lock if calls ran one after another.
  std::promise<void> second_ran;
  auto second_future = second_ran.get_future().share();
  std::vector<Command> table = {
      {"first",
       {},
       [second_future](const Context&, const Args&) -> Result<Json> {
         second_future.wait();
         return Json("first");
       }},
      {"second",
       {},
       [&second_ran](const Context&, const Args&) -> Result<Json> {
         second_ran.set_value();
         return Json("second");
       }},
  };
  platform::TaskSpawner tasks;
  Dispatcher d(table, tasks, [] { return Context{}; });
  std::atomic<int> answered{0};
  auto respond = [&](bool ok, nlohmann::ordered_json) { answered += ok ? 1 : 0; };
  EXPECT_TRUE(d.dispatch({"first", nlohmann::json::object(), respond}));
  EXPECT_TRUE(d.dispatch({"second", nlohmann::json::object(), respond}));
  tasks.join_all();
  EXPECT_EQ(answered.load(), 2);
}

TEST(Dispatch, ACallAfterShutdownIsStillAnswered) {
  std::vector<Command> table = {
      {"c", {}, [](const Context&, const Args&) -> Result<Json> { return Json(1); }}};
  platform::TaskSpawner tasks;
  Dispatcher d(table, tasks, [] { return Context{}; });
  tasks.join_all();
  int calls = 0;
  bool ok = true;
  EXPECT_TRUE(d.dispatch({"c", nlohmann::json::object(), [&](bool o, nlohmann::ordered_json) {
                            ++calls;
                            ok = o;
                          }}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace qm::dispatcher
