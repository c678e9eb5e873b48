#include "shell/shell_ops.h"

#include "logging/log.h"
#include "platform/json.h"
#include "shell/app_config.h"
#include "shell/opener.h"
#include "shell/updater.h"

namespace qm::shell {

using platform::Json;

nlohmann::ordered_json unknown_operation_error(std::string_view group_op) {
  nlohmann::ordered_json j;
  j["kind"] = "Shell";
  j["code"] = "shell.unknown_operation";
  j["message"] = "shell operation " + std::string(group_op) + " not available";
  return j;
}

nlohmann::ordered_json forbidden_error(std::string_view what) {
  nlohmann::ordered_json j;
  j["kind"] = "Shell";
  j["code"] = "shell.forbidden";
  j["message"] = std::string(what);
  return j;
}

nlohmann::ordered_json no_dialog_error() {
  nlohmann::ordered_json j;
  j["kind"] = "Shell";
  j["code"] = "shell.no_dialog";
  j["message"] =
      "No dialog can open here: Quillmark is running without a window (headless), so there is "
      "nowhere to show one.";
  return j;
}

ShellOperations::ShellOperations(AppHandle* app, std::shared_ptr<Updater> updater,
                                 platform::CancellationToken cancel)
    : app_(app), updater_(std::move(updater)), cancel_(std::move(cancel)) {}

namespace {

ShellOpResult ok(nlohmann::ordered_json body = nullptr) {
  return {200, std::move(body)};
}
ShellOpResult bad(std::string_view op, std::string_view key, const std::string& reason) {
  return {400, bad_argument_error(op, key, reason)};
}
ShellOpResult failed(const AppError& e) {
  return {422, e.to_json()};
}

nlohmann::ordered_json path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->string();
}

}  // namespace

ShellOpResult ShellOperations::call(std::string_view op, const nlohmann::ordered_json& args) {
  if (auto r = platform::expect_object(args, "args"); !r) return bad(op, "args", r.error().message);
  const bool has_window = app_ != nullptr;

  if (op.rfind("window/", 0) == 0 && has_window) {
    static const std::pair<std::string_view, WindowRequest> kWindow[] = {
        {"window/close", WindowRequest::Close},
        {"window/minimize", WindowRequest::Minimize},
        {"window/toggle_maximize", WindowRequest::ToggleMaximize},
        {"window/start_dragging", WindowRequest::StartDragging},
        {"window/show", WindowRequest::Show},
        {"window/set_focus", WindowRequest::SetFocus},
    };
    for (const auto& [name, req] : kWindow) {
      if (name == op) {
        app_->window_request(req);
        return ok();
      }
    }
  }
  if (op == "dialog/open_folder" && has_window) {
    auto title = platform::optional_string(args, "title");
    if (!title) return bad(op, "title", title.error().message);
    if (!app_->can_open_dialog(AppHandle::Dialog::Folder)) return {409, no_dialog_error()};
    return ok({{"path", path_or_null(app_->pick_folder(title->value_or("")))}});
  }
  if (op == "dialog/save" && has_window) {
    auto name = platform::optional_string(args, "defaultPath");
    if (!name) return bad(op, "defaultPath", name.error().message);
    std::vector<FileFilter> filters;
    auto arr = platform::optional_array(args, "filters");
    if (!arr) return bad(op, "filters", arr.error().message);
    if (*arr != nullptr) {
      for (const Json& f : **arr) {
        auto fname = platform::require_string(f, "name");
        if (!fname) return bad(op, "filters", fname.error().message);
        auto exts = platform::require_array(f, "extensions");
        if (!exts) return bad(op, "filters", exts.error().message);
        FileFilter filter{*fname, {}};
        for (const Json& e : **exts) {
          auto s = platform::json_as_string(e, "extensions");
          if (!s) return bad(op, "filters", s.error().message);
          filter.extensions.push_back(*s);
        }
        filters.push_back(std::move(filter));
      }
    }
    if (!app_->can_open_dialog(AppHandle::Dialog::Save)) return {409, no_dialog_error()};
    return ok({{"path", path_or_null(app_->save_file(name->value_or(""), filters))}});
  }
  if (op == "opener/reveal" && has_window) {
    auto path = platform::require_string(args, "path");
    if (!path) return bad(op, "path", path.error().message);
    if (auto r = app_->reveal(*path); !r) return failed(r.error());
    return ok();
  }
  if (op == "opener/open_url" && has_window) {
    auto url = platform::require_string(args, "url");
    if (!url) return bad(op, "url", url.error().message);
    if (!opener_url_allowed(*url))
      return {403, forbidden_error("links of this kind are not opened")};
    if (auto r = app_->open_url(*url); !r) return failed(r.error());
    return ok();
  }
  if (op == "process/exit" && has_window) {
    auto code = platform::optional_int<std::int32_t>(args, "code");
    if (!code) return bad(op, "code", code.error().message);
    app_->exit(code->value_or(0));
    return ok();
  }
  if (op == "process/relaunch" && has_window) {
    app_->relaunch();
    return ok();
  }
  if (op == "app/version") return ok({{"version", std::string(app_version())}});

  if (op.rfind("updater/", 0) == 0 && updater_) {
    if (op == "updater/check") {
      auto r = updater_->check(cancel_);
      if (!r) return failed(r.error());
      if (!*r) return ok({{"available", false}});
      const UpdateOffer& u = **r;
      nlohmann::ordered_json j;
      j["available"] = true;
      j["version"] = u.version;
      j["currentVersion"] = u.current_version;
      j["date"] = u.date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(u.date);
      j["body"] = u.body.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(u.body);
      return ok(std::move(j));
    }
    if (op == "updater/download") {
      auto r = updater_->download(cancel_);
      if (!r) return failed(r.error());
      return ok();
    }
    if (op == "updater/cancel") {
      updater_->cancel_download();
      return ok();
    }
    if (op == "updater/install") {
      if (auto r = updater_->install(); !r) return failed(r.error());
      return ok();
    }
    if (op == "updater/download_and_install") {
      auto r = updater_->download(cancel_);
      if (!r) return failed(r.error());
      if (auto i = updater_->install(); !i) return failed(i.error());
      return ok();
    }
  }
  return {404, unknown_operation_error(op)};
}

}  // namespace qm::shell
