#pragma once
// The command dispatcher: matches a command name exactly against the command table,
// decodes the camelCase JSON arguments strictly by key, and runs the body as its own
// task. The answer is the body's JSON result, its serialised AppError, or the shell's
// argument error when decoding fails (the body then never runs).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/app_error.h"
#include "platform/json.h"
#include "platform/tasks.h"
#include "shell/app_handle.h"
#include "state/app_state.h"

namespace qm::dispatcher {

enum class ArgType { String, Bool, U32, Object, Array, Any };

// A decoder's verdict on a value of the right JSON type: the problem, or nullopt.
using ArgCheck = std::optional<std::string> (*)(const platform::Json& value);

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgType type;
  // Optional keys may be missing or null; both read as absent.
  bool optional = false;
  // Decodes the value further (a record or an enumeration); a problem is the shell's
  // argument error like a wrong type, so the body never sees a value it cannot read.
  ArgCheck check = nullptr;
};

// The handles a body may use besides its arguments.
struct Context {
  std::shared_ptr<state::AppState> state;  // null only before the setup hook ran
  std::shared_ptr<shell::AppHandle> app;
  // The program's shutdown token: every wait of a body ends when it is cancelled, so
  // quitting never waits for a phone or the service.
  platform::CancellationToken shutdown;
};

// Arguments already checked against the command's specs: the getters cannot fail for
// a key of the right kind that the command's argument list names.
class Args {
 public:
  explicit Args(const platform::Json& object) : object_(object) {}
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  // The value under `key`, or nullptr when it is missing or null.
  const platform::Json* value(std::string_view key) const;

 private:
  const platform::Json& object_;
};

using Body = std::function<Result<platform::Json>(const Context&, const Args&)>;
using VoidBody = std::function<Result<void>(const Context&, const Args&)>;
// A body without a result answers null.
Body returning_null(VoidBody body);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  // Empty while the command's subsystem has not landed: the name then answers the
  // shell's unknown-command error like any other unknown name.
  Body body;
};

// Checks `args` (a JSON object; null counts as {}) against `specs`: the shell's argument
// error naming the command and the first bad key, or nullopt when every key fits.
std::optional<nlohmann::ordered_json> check_arguments(std::string_view command,
                                                      const std::vector<ArgSpec>& specs,
                                                      const platform::Json& args);

class Dispatcher {
 public:
  using ContextSource = std::function<Context()>;
  Dispatcher(std::vector<Command> table, platform::TaskSpawner& tasks, ContextSource context);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the name is a command with a body: the call is answered later through
  // the invocation's responder, exactly once. False leaves the answer to the shell.
  bool dispatch(shell::Invocation inv);
  // True when `name` is a command with a body.
  bool handles(std::string_view name) const { return by_name_.contains(name); }

  // The answer body sent for a command whose body threw.
  static nlohmann::ordered_json panic_answer(std::string_view command);

 private:
  void run_call(const Command& cmd, shell::Invocation& inv);

  std::vector<Command> table_;
  std::unordered_map<std::string_view, const Command*> by_name_;
  platform::TaskSpawner& tasks_;
  ContextSource context_;
};

// Makes a result safe for any JSON writer: strings holding invalid UTF-8 get U+FFFD.
platform::Json with_valid_utf8(platform::Json value);

}  // namespace qm::dispatcher
