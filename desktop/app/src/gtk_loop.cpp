#include "gtk_loop.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qor_desktop {

namespace {

// A lost X display ends the loop like a sign-out does, so that the engine
// gets its stop; GDK's own handler would end the process on the spot.
int display_lost(Display*) { return 0; }

void leave_loop(Display*, void*) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

bool GtkLoop::init() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(display_lost);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), leave_loop, nullptr);
  }
  return true;
}

void GtkLoop::request_exit(int code) {
  end_->set_asked_exit_code(code);
  asked_.store(true);
  // gtk_main_quit belongs to the main thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

int GtkLoop::run() {
  // An exit asked before the loop began must still end it.
  if (!asked_.load()) gtk_main();
  return end_->asked_exit_code();
}

}  // namespace qor_desktop
