#include "gtk_loop.hpp"

#include <gtk/gtk.h>

namespace qor_desktop {

bool GtkLoop::init() { return gtk_init_check(nullptr, nullptr) != FALSE; }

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
