#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <utility>

#include "logging/panic.h"
#include "platform/text.h"

namespace qm::dispatcher {

using platform::Json;

namespace {

const char* type_word(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "a string";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::U32:
      return "an unsigned 32-bit integer";
    case ArgType::Object:
      return "an object";
    case ArgType::Array:
      return "an array";
    case ArgType::Any:
      return "any value";
  }
  return "a value";
}

std::optional<std::string> type_problem(const Json& v, ArgType t) {
  bool ok = false;
  switch (t) {
    case ArgType::String:
      ok = v.is_string();
      // Text goes on to paths, file names and C interfaces, which all end it at a NUL:
      // "/tmp/a\u0000b" would act on "/tmp/a". No command takes a NUL on purpose.
      if (ok && v.get_ref<const std::string&>().find('\0') != std::string::npos)
        return std::string("invalid value: text holds a NUL character");
      break;
    case ArgType::Bool:
      ok = v.is_boolean();
      break;
    case ArgType::U32: {
      auto n = platform::json_as_int<std::uint32_t>(v, "value");
      if (!n && (v.is_number_integer() || v.is_number_unsigned())) return n.error().message;
      ok = n.has_value();
      break;
    }
    case ArgType::Object:
      ok = v.is_object();
      break;
    case ArgType::Array:
      ok = v.is_array();
      break;
    case ArgType::Any:
      ok = true;
      break;
  }
  if (ok) return std::nullopt;
  return "invalid type: " + std::string(platform::json_type_name(v)) + ", expected " + type_word(t);
}

// Every key and string of `v` is well-formed UTF-8: what a writer needs, found without
// writing the whole value out.
bool text_is_valid(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return platform::valid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return std::all_of(v.begin(), v.end(), text_is_valid);
    case Json::value_t::object:
      for (const auto& [key, item] : v.items())
        if (!platform::valid_utf8(key) || !text_is_valid(item)) return false;
      return true;
    default:
      return true;
  }
}

const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

}  // namespace

// ---- Args

const Json* Args::value(std::string_view key) const {
  const Json* v = platform::json_find(object_, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string Args::str(std::string_view key) const {
  return value(key)->get<std::string>();
}

std::optional<std::string> Args::opt_str(std::string_view key) const {
  const Json* v = value(key);
  if (v == nullptr) return std::nullopt;
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  return value(key)->get<bool>();
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
  const Json* v = value(key);
  if (v == nullptr) return std::nullopt;
  return v->get<bool>();
}

std::uint32_t Args::u32(std::string_view key) const {
  return value(key)->get<std::uint32_t>();
}

std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  const Json* v = value(key);
  if (v == nullptr) return std::nullopt;
  return v->get<std::uint32_t>();
}

Body returning_null(VoidBody body) {
  return [body = std::move(body)](const Context& ctx, const Args& args) -> Result<Json> {
    Result<void> r = body(ctx, args);
    if (!r) return std::move(r).error();
    return Json(nullptr);
  };
}

std::optional<nlohmann::ordered_json> check_arguments(std::string_view command,
                                                      const std::vector<ArgSpec>& specs,
                                                      const Json& args) {
  if (!args.is_null() && !args.is_object()) {
    return shell::bad_argument_error(
        command, "(arguments)",
        "invalid type: " + std::string(platform::json_type_name(args)) + ", expected an object");
  }
  const Json& obj = args.is_null() ? empty_object() : args;
  for (const ArgSpec& spec : specs) {
    const Json* v = platform::json_find(obj, spec.key);
    if (v == nullptr || v->is_null()) {
      if (spec.optional) continue;
      return shell::bad_argument_error(
          command, spec.key,
          v == nullptr ? "missing required key " + std::string(spec.key)
                       : "invalid type: null, expected " + std::string(type_word(spec.type)));
    }
    if (auto problem = type_problem(*v, spec.type))
      return shell::bad_argument_error(command, spec.key, *problem);
    if (spec.check) {
      if (auto problem = spec.check(*v))
        return shell::bad_argument_error(command, spec.key, *problem);
    }
  }
  return std::nullopt;
}

Json with_valid_utf8(Json value) {
  if (text_is_valid(value)) return value;
  // dump_json replaces the bad bytes; reading it back gives a value any writer takes.
  auto clean = platform::parse_json_strict(platform::dump_json(value));
  if (clean) return std::move(clean).value();
  return Json(nullptr);
}

// ---- Dispatcher

Dispatcher::Dispatcher(std::vector<Command> table, platform::TaskSpawner& tasks,
                       ContextSource context)
    : table_(std::move(table)), tasks_(tasks), context_(std::move(context)) {
  for (const Command& c : table_) {
    if (c.body) by_name_.emplace(c.name, &c);
  }
}

nlohmann::ordered_json Dispatcher::panic_answer(std::string_view command) {
  return AppError::internal("command " + std::string(command) + " failed unexpectedly").to_json();
}

bool Dispatcher::dispatch(shell::Invocation inv) {
  // Exact match only: same length and bytes; no prefix, alias or case folding.
  auto it = by_name_.find(std::string_view(inv.command));
  if (it == by_name_.end()) return false;
  const Command* cmd = it->second;
  auto call = std::make_shared<shell::Invocation>(std::move(inv));
  const bool started = tasks_.spawn("command " + std::string(cmd->name),
                                    [this, cmd, call] { run_call(*cmd, *call); });
  if (!started) {
    // Shutting down: answer rather than leave the page waiting forever.
    call->respond(false, AppError::cancelled("the program is shutting down").to_json());
  }
  return true;
}

void Dispatcher::run_call(const Command& cmd, shell::Invocation& inv) {
  const Json& args = inv.args;
  if (auto bad = check_arguments(cmd.name, cmd.args, args)) {
    inv.respond(false, std::move(*bad));
    return;
  }
  const Json& obj = args.is_object() ? args : empty_object();
  std::optional<Result<Json>> outcome;
  const bool returned = logging::run_catching_panic([&] {
    Context ctx = context_();
    outcome.emplace(cmd.body(ctx, Args(obj)));
  });
  if (!returned || !outcome) {
    inv.respond(false, panic_answer(cmd.name));
    return;
  }
  if (outcome->has_value()) {
    inv.respond(true, with_valid_utf8(std::move(*outcome).value()));
  } else {
    inv.respond(false, with_valid_utf8(outcome->error().to_json()));
  }
}

}  // namespace qm::dispatcher
