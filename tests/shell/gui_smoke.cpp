// Desktop smoke run (under Xvfb): the window opens, the page loads from the bridge and
// reaches a command, and a screenshot of the screen is saved to the path given.
//
// usage: quillmark_gui_smoke <screenshot.png>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>

#include "shell/gui/gtk_app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmark_gui_smoke <screenshot.png>\n");
    return 2;
  }
  const std::string shot = argv[1];
  qm::shell::gui::GtkShell shell;
  std::atomic<int> calls{0};
  bool setup_ran = false;
  bool saved = false;
  // The page paints shortly after it has loaded; give it a moment before the shot.
  auto take = [&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
    if (pb != nullptr) {
      saved = gdk_pixbuf_save(pb, shot.c_str(), "png", nullptr, nullptr) != FALSE;
      g_object_unref(pb);
    }
    shell.app().exit(0);
  };
  shell.set_on_page_loaded([&] {
    g_timeout_add(
        1500,
        [](gpointer f) -> gboolean {
          (*static_cast<decltype(take)*>(f))();
          return G_SOURCE_REMOVE;
        },
        &take);
  });
  const int code = shell.run(
      argc, argv,
      [&](qm::shell::Invocation inv) {
        ++calls;
        inv.respond(true, nullptr);
        return true;
      },
      [&](qm::shell::AppHandle& app) {
        setup_ran = app.has_main_window();
        app.window_request(qm::shell::WindowRequest::SetMinSize900x700);
        app.window_request(qm::shell::WindowRequest::Maximize);
      },
      nullptr);
  std::printf("setup=%d screenshot=%d exit=%d command_calls=%d\n", setup_ran, saved, code,
              calls.load());
  return (setup_ran && saved && code == 0) ? 0 : 1;
}
