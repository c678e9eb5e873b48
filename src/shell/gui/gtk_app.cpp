#include "shell/gui/gtk_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>

#include "logging/log.h"
#include "shell/app_config.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "shell/opener.h"
#include "shell/updater.h"

namespace qm::shell::gui {

namespace fs = std::filesystem;

class GtkApp : public AppHandle {
 public:
  GtkApp() : events_(EventHub::create()), scope_(std::make_shared<LocalScope>()) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events_->emit(event, payload);
  }
  bool has_main_window() override { return window_alive_.load(); }

  void window_request(WindowRequest r) override {
    on_main([this, r] {
      GtkWindow* w = window_;
      if (w == nullptr) return;
      switch (r) {
        case WindowRequest::SetMinSize900x700: {
          GdkGeometry g{};
          g.min_width = kMainWindowMinWidth;
          g.min_height = kMainWindowMinHeight;
          gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
          break;
        }
        case WindowRequest::Maximize:
          gtk_window_maximize(w);
          break;
        case WindowRequest::Unminimize:
          gtk_window_deiconify(w);
          break;
        case WindowRequest::Show:
          gtk_widget_show_all(GTK_WIDGET(w));
          break;
        case WindowRequest::SetFocus:
          gtk_window_present(w);
          break;
        case WindowRequest::Close:
          gtk_window_close(w);
          break;
        case WindowRequest::Minimize:
          gtk_window_iconify(w);
          break;
        case WindowRequest::ToggleMaximize:
          if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
          else
            gtk_window_maximize(w);
          break;
        case WindowRequest::StartDragging:
          start_drag(w);
          break;
      }
    });
  }

  std::optional<fs::path> pick_folder(const std::string& title) override {
    return on_main_wait<std::optional<fs::path>>([this, title]() -> std::optional<fs::path> {
      return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                         title.empty() ? "Choose a folder" : title, "", {});
    });
  }

  std::optional<fs::path> save_file(const std::string& default_name,
                                    const std::vector<FileFilter>& filters) override {
    return on_main_wait<std::optional<fs::path>>(
        [this, default_name, filters]() -> std::optional<fs::path> {
          return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", default_name, filters);
        });
  }

  Result<void> reveal(const fs::path& p) override {
    std::error_code ec;
    if (!fs::exists(p, ec))
      return AppError::io(error::code::kIoUnspecified, "No such file or directory");
    // The file manager's own interface selects the item; without it, open its folder.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus != nullptr) {
      gchar* uri = g_filename_to_uri(fs::absolute(p).c_str(), nullptr, nullptr);
      if (uri != nullptr) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
        g_free(uri);
        if (reply != nullptr) {
          g_variant_unref(reply);
          g_object_unref(bus);
          return {};
        }
      }
      g_object_unref(bus);
    }
    if (err != nullptr) g_error_free(err);
    return reveal_with_system(p);
  }

  Result<void> open_url(const std::string& url) override { return open_url_with_system(url); }
  void allow_local_dir(const fs::path& dir) override { scope_->allow(dir); }

  void relaunch() override { quit(0, true); }
  void exit(int code) override { quit(code, false); }

  // ---- used by GtkShell
  void quit(int code, bool relaunch) {
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      quitting_ = true;
      exit_code_ = code;
      relaunch_ = relaunch;
    }
    on_main([this] {
      if (gapp_ != nullptr) g_application_quit(G_APPLICATION(gapp_));
    });
  }

  static void on_startup(GApplication*, gpointer self) { static_cast<GtkApp*>(self)->startup(); }
  static void on_activate(GApplication*, gpointer self) { static_cast<GtkApp*>(self)->activate(); }

  void startup() {
    BridgeOptions o;
    o.dispatch = dispatch_;
    o.events = events_;
    o.local_scope = scope_;
    o.app = this;
    auto hub = events_;
    o.updater = make_build_updater(
        [hub](std::string_view e, const nlohmann::ordered_json& p) { hub->emit(e, p); });
    auto b = Bridge::start(std::move(o));
    if (!b) {
      logging::error("shell", "bridge failed to start",
                     {{"error", logging::display(b.error().fmt())}});
      quit(101, false);
      return;
    }
    bridge_ = std::move(*b);
    // Keeps the application alive until quit() even when the window closes early.
    g_application_hold(G_APPLICATION(gapp_));
  }

  void activate() {
    if (bridge_ == nullptr) return;
    if (window_ != nullptr) {
      // A second start of the program: bring the existing window forward.
      gtk_window_deiconify(window_);
      gtk_widget_show_all(GTK_WIDGET(window_));
      gtk_window_present(window_);
      return;
    }
    create_window();
    if (setup_) setup_(*this);
  }

  void create_window() {
    GtkWidget* w = gtk_application_window_new(gapp_);
    window_ = GTK_WINDOW(w);
    gtk_window_set_title(window_, std::string(kProductName).c_str());
    gtk_window_set_default_size(window_, kMainWindowWidth, kMainWindowHeight);
    gtk_widget_set_name(w, std::string(kMainWindowLabel).c_str());

    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
    g_object_unref(ctx);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkApp::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
    view_ = view;
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
    g_signal_connect(w, "destroy", G_CALLBACK(&GtkApp::on_window_destroy), this);
    window_alive_ = true;
    webkit_web_view_load_uri(view, bridge_->url().c_str());
    gtk_widget_show_all(w);
  }

  // Only the bridge's own pages load in the window; other links go to the browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* app = static_cast<GtkApp*>(self);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    const std::string u = uri != nullptr ? uri : "";
    const std::string own = app->bridge_->origin() + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (u.rfind(own, 0) == 0 || u == "about:blank")) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    if (opener_url_allowed(u)) (void)open_url_with_system(u);
    return TRUE;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (ev == WEBKIT_LOAD_FINISHED && app->on_page_loaded_) app->on_page_loaded_();
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_window_destroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->window_alive_ = false;
    app->window_ = nullptr;
    app->view_ = nullptr;
    // Closing the only window ends the program.
    app->quit(0, false);
  }

  static void start_drag(GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  }

  std::optional<fs::path> run_chooser(GtkFileChooserAction action, const std::string& title,
                                      const std::string& name,
                                      const std::vector<FileFilter>& filters) {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), window_, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, ff);
    }
    std::optional<fs::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      gchar* file = gtk_file_chooser_get_filename(chooser);
      if (file != nullptr) {
        out = fs::path(file);
        g_free(file);
      }
    }
    g_object_unref(dlg);
    return out;
  }

  // Runs `fn` on the GTK main thread (at once when already there).
  void on_main(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
      fn();
      return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  template <class T>
  T on_main_wait(std::function<T()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    {
      std::lock_guard lock(mu_);
      if (quitting_ || !loop_running_) return T{};
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    on_main([promise, fn] { promise->set_value(fn()); });
    // The loop may end before it gets to the request (the program is quitting); the
    // caller then gets the "cancelled" answer instead of waiting for ever.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      std::lock_guard lock(mu_);
      if (!loop_running_) return T{};
    }
    return fut.get();
  }

  std::shared_ptr<EventHub> events_;
  std::shared_ptr<LocalScope> scope_;
  std::unique_ptr<Bridge> bridge_;
  Dispatch dispatch_;
  std::function<void(AppHandle&)> setup_;
  std::function<void()> on_page_loaded_;
  GtkApplication* gapp_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> window_alive_{false};
  std::mutex mu_;
  bool quitting_ = false;
  bool loop_running_ = false;
  int exit_code_ = 0;
  bool relaunch_ = false;
};

GtkShell::GtkShell() : app_(std::make_unique<GtkApp>()) {}
GtkShell::~GtkShell() = default;

AppHandle& GtkShell::app() {
  return *app_;
}
Bridge* GtkShell::bridge() {
  return app_->bridge_.get();
}

void GtkShell::set_on_page_loaded(std::function<void()> fn) {
  app_->on_page_loaded_ = std::move(fn);
}

bool GtkShell::relaunch_requested() const {
  std::lock_guard lock(app_->mu_);
  return app_->relaunch_;
}

int GtkShell::run(int argc, char** argv, Dispatch dispatch, std::function<void(AppHandle&)> setup,
                  std::function<void()> on_exit) {
  app_->dispatch_ = std::move(dispatch);
  app_->setup_ = std::move(setup);
  app_->gapp_ =
      gtk_application_new(std::string(kIdentifier).c_str(), static_cast<GApplicationFlags>(0));
  g_signal_connect(app_->gapp_, "startup", G_CALLBACK(&GtkApp::on_startup), app_.get());
  g_signal_connect(app_->gapp_, "activate", G_CALLBACK(&GtkApp::on_activate), app_.get());
  {
    std::lock_guard lock(app_->mu_);
    app_->loop_running_ = true;
  }
  // Our own options are not GTK's: hand it the program name only.
  char* gtk_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("quillmark"), nullptr};
  const int status = g_application_run(G_APPLICATION(app_->gapp_), 1, gtk_argv);
  {
    std::lock_guard lock(app_->mu_);
    app_->loop_running_ = false;
  }
  const bool primary = app_->bridge_ != nullptr;
  if (app_->bridge_) app_->bridge_->stop();
  if (primary && on_exit) on_exit();
  g_object_unref(app_->gapp_);
  app_->gapp_ = nullptr;
  if (!primary) return status;
  std::lock_guard lock(app_->mu_);
  return app_->exit_code_;
}

}  // namespace qm::shell::gui
