#pragma once
// A virtual display of the test's own: Xvfb, a small window manager (so
// that placing and maximizing behave as on a desktop) and a session bus,
// started once per test program and ended with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace qor_desktop::test {

inline pid_t spawn(std::vector<std::string> args, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ends with the test program, whichever way it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (std::getenv("QOR_TEST_DISPLAY_LOG") == nullptr) ::dup2(null, 2);
    (void)keep_fd;  // left open across exec: the child writes its answer there
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// True once a window manager has set its check window on the root window,
// within `limit_ms`.
inline bool window_manager_runs(int limit_ms) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkAtom check = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
  const gint64 end = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  while (g_get_monotonic_time() < end) {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    // The one way GDK reads another client's property; kept by GTK 3.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const gboolean found =
        gdk_property_get(root, check, GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_free(data);
    if (found && length > 0) return true;
    g_usleep(20'000);
  }
  return false;
}

// Empty when ready; else why not (a tool this machine lacks).
inline std::string start_display(const char* screen = "1920x1080x24") {
  static std::string why = [screen]() -> std::string {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/dbus-daemon"}) {
      if (::access(tool, X_OK) != 0) return std::string("no ") + tool + " on this machine";
    }
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t x = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                           screen, "-nolisten", "tcp", "-noreset"},
                          fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (x <= 0 || number.empty()) return "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_CSD", "0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    int bus[2];
    if (::pipe(bus) != 0) return "no pipe";
    spawn({"/usr/bin/dbus-daemon", "--session", "--nofork",
           "--print-address=" + std::to_string(bus[1])},
          bus[1]);
    ::close(bus[1]);
    std::string address;
    while (::read(bus[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(bus[0]);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return "GTK could not open the virtual display";
    spawn({"/usr/bin/openbox", "--sm-disable"});
    // A window mapped before the window manager runs is never placed by it:
    // wait until it has announced itself on the root window.
    if (!window_manager_runs(120'000)) return "the window manager did not start";
    return "";
  }();
  return why;
}

// Runs the main loop until `done()` or `limit_ms` passed.
template <class Pred>
bool pump_until(Pred done, int limit_ms = 20'000) {
  const gint64 end = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) break;
    g_usleep(5'000);
  }
  return true;
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

}  // namespace qor_desktop::test
