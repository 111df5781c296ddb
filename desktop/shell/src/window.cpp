// The main window: made, placed and shown; shown again or made again from
// any thread; closed into the tray; watched until its page draws.

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "impl.hpp"
#include "qor/applog/event.hpp"
#include "qor/desktop/shell/first_screen.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/window_state/window_state.hpp"
#include "qor/engine/host/shell.hpp"
#include "qor/engine/host/startup_trace.hpp"

namespace qor_desktop::shell {

namespace ws = qor_desktop::window_state;
using qor_engine::host::shell_line;
using qor_engine::startup_trace::log_since_start;

namespace {

// Sizes and corners are in device pixels: GDK's units times the monitor's scale, so 1920x1080 at
// scale 2 becomes 3840x2160. Saved places use the same units, which lets restorable compare the
// two. Without a display the list is empty.
std::vector<ws::Monitor> monitors() {
  std::vector<ws::Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int scale = gdk_monitor_get_scale_factor(m);
    out.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale});
  }
  return out;
}

GdkMonitor* primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // A display need not name a primary monitor; the first one then stands in. The result is null
  // only when there is no display or no monitor.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
    primary = gdk_display_get_monitor(display, 0);
  }
  return primary;
}

Size first_size() {
  GdkMonitor* primary = primary_monitor();
  // With no monitor to measure, initial_size has to choose without a screen size.
  if (primary == nullptr) return initial_size(std::nullopt, 0);
  GdkRectangle r;
  gdk_monitor_get_geometry(primary, &r);
  const int scale = gdk_monitor_get_scale_factor(primary);
  return initial_size(Size{r.width * scale, r.height * scale}, scale);
}

// The top-left corner, in the window system's units, that centres a window of
// `size` on the primary monitor. The program moves the window there itself, as
// it does to a saved place: GTK_WIN_POS_CENTER only asks, and a window manager
// may place the window again after the program has read it centred.
std::optional<std::pair<int, int>> centred_on_primary(Size size) {
  GdkMonitor* primary = primary_monitor();
  if (primary == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(primary, &r);
  // No scale is applied, since gtk_window_move takes GDK's units. On a 1920 wide monitor at 0, a
  // 1280 wide window goes to (1920 - 1280) / 2 = 320. The max keeps a window larger than the
  // monitor at the monitor's own corner instead of beyond it.
  return std::pair{r.x + std::max(0, (r.width - size.width) / 2),
                   r.y + std::max(0, (r.height - size.height) / 2)};
}

bool iconified(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  // A widget that is not realized yet has no GdkWindow and counts as not minimized.
  return g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// GTK's visible flag stays set on a minimized window, so both are asked.
bool visible(GtkWidget* window) { return gtk_widget_get_visible(window) && !iconified(window); }

std::uint64_t now_ms(const qor_clock::Clock& clock) {
  return clock.monotonic().millis_since(qor_clock::MonoTime::zero());
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shell::Impl*>(data)->track_place();
  // FALSE lets GTK do its own work on the event as well.
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  static_cast<Shell::Impl*>(data)->track_place();
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Saved before the window goes, from the places that track_place has collected.
  ws::save(impl->options.data_folder, ws::history());
  // The close destroys the window only: the program, its engine and its
  // tray go on.
  impl->destroy_window();
  // TRUE keeps GTK from destroying the window itself; the queued destroy does it.
  return TRUE;
}

void on_destroy(GtkWidget* w, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A late signal from an old window must not clear the fields of a newer one.
  if (impl->window == w) {
    impl->window = nullptr;
    impl->view = nullptr;
    // With its serial no longer live, the watch of this window finds it gone, and the wake lets it
    // look now instead of at its next step.
    impl->live_serial.store(0);
    impl->wake_watch();
  }
}

}  // namespace

// Runs on each move, resize and state change and hands the history one observation with everything
// in it. The minimized and maximized flags go along so that such a place can be told from a normal
// one.
void Shell::Impl::track_place() {
  if (window == nullptr) return;
  ws::Observation seen;
  seen.minimized = iconified(window);
  seen.maximized = gtk_window_is_maximized(GTK_WINDOW(window)) != FALSE;
  const int scale = gtk_widget_get_scale_factor(window);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // Turned into device pixels: at scale 2, a window at 100,50 of 640x400 is noted as 200,100 and
  // 1280x800. open_window_here divides again.
  seen.position = {{x * scale, y * scale}};
  // An empty size is left out rather than recorded.
  if (w > 0 && h > 0)
    seen.size = {{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)}};
  ws::history().track(now_ms(*options.clock), seen);
}

// Makes the one window and starts its watch. An existing window counts as success, so a second
// call does no harm. It uses GTK directly and must run on the main thread; callers elsewhere go
// through on_main.
std::expected<void, std::string> Shell::Impl::open_window_here() {
  if (window != nullptr) return {};
  log_since_start(*options.clock, "the window is being made");
  const Size size = first_size();
  const auto mons = monitors();
  // Empty when there is no saved place that fits the monitors of now; the window is then centred
  // at its first size.
  const auto place = ws::restorable(options.data_folder, mons, ws::history());
  log_since_start(*options.clock, "the window builder is ready");
  if (context == nullptr) build_context();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w == nullptr) return std::unexpected(std::string("the window could not be built"));
  gtk_window_set_title(GTK_WINDOW(w), std::string(kTitle).c_str());
  gtk_widget_set_name(w, std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = kMinSize.width;
  hints.min_height = kMinSize.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
  WebKitWebView* v = make_view();
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
  // Set before the signals are connected, because the handlers read these fields.
  window = w;
  view = v;
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  log_since_start(*options.clock, "the window and its web view were built");
  log_since_start(*options.clock, "the context menu was cut down");

  if (!place) {
    if (const auto corner = centred_on_primary(size)) {
      gtk_window_move(GTK_WINDOW(w), corner->first, corner->second);
    } else {
      gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    }
  } else {
    // Back from device pixels to GDK's units; the max guards the division against a zero scale.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w));
    gtk_window_move(GTK_WINDOW(w), place->x / scale, place->y / scale);
    gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(place->width) / scale,
                                static_cast<int>(place->height) / scale);
    // The normal size is set first, so that leaving the maximized state has a size to return to.
    if (place->maximized) gtk_window_maximize(GTK_WINDOW(w));
  }
  log_since_start(*options.clock, "the place was set");
  // The navigation handlers were connected in make_view, so this first load already goes through
  // decide_policy.
  webkit_web_view_load_uri(v, std::string(kPageUrl).c_str());
  gtk_widget_show_all(w);
  log_since_start(*options.clock, "the window was shown");
  gtk_window_present(GTK_WINDOW(w));
  log_since_start(*options.clock, "the window was made");

  // Still holds what the window before this one reported.
  page_drawn.store(false);
  const bool remade = recreated_by_watch.load();
  // A new number for each window, so that a watch can tell its own window from a later one.
  const auto serial = ++window_serial;
  live_serial.store(serial);
  start_watch(serial, remade);
  return {};
}

void Shell::Impl::destroy_window() {
  // Destroyed from the loop, not inside the signal that asked for it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<Shell::Impl*>(p);
        // Checked again when the idle call runs: the window may have gone in between, or two
        // requests may be queued.
        if (impl->window != nullptr) gtk_widget_destroy(impl->window);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Starts one detached thread for the window. It holds a shared pointer, so the Impl lives at least
// until the thread ends: when the watch is over, when it gives up, or after it has had the window
// made again.
void Shell::Impl::start_watch(std::uint64_t serial, bool remade_by_watch) {
  // Read here rather than on the thread, so that time that passes before
  // the thread first runs still counts.
  const auto start = options.clock->monotonic();
  std::thread([self = shared_from_this(), serial, remade_by_watch, start] {
    FirstScreenWatch watch(start, remade_by_watch);
    // Steps of the shell's clock; a step missed while the thread was busy
    // or the clock jumped is looked at once, not caught up one by one.
    auto next = start;
    for (;;) {
      next = next.saturating_add(kWatchStep);
      {
        std::unique_lock lock(self->watch_wait.mutex());
        // Sleeps until the next step but wakes early when wake_watch is called and the watch is
        // over.
        self->watch_wait.wait_until(lock, next, [&] { return self->watch_over(serial); });
      }
      if (self->watch_over(serial)) return;
      struct Seen {
        bool exists, visible;
      };
      // Window state is read on the main thread. If the window was closed or replaced meanwhile,
      // `ours` is false and the other window is not judged by this watch.
      const Seen seen = self->on_main([&] {
        const bool ours = self->window != nullptr && self->live_serial.load() == serial;
        return Seen{ours, ours && visible(self->window)};
      });
      const auto now = self->options.clock->monotonic();
      // After a jump of a minute the next step counts from now, so one look covers the whole jump.
      next = std::max(next, now);
      const auto step = watch.look(now, seen.exists, seen.visible, self->page_drawn.load());
      ++self->watch_looks;
      if (step == FirstScreenWatch::Step::wait) continue;
      if (step == FirstScreenWatch::Step::reload) {
        self->on_main([&] {
          // Asked again, because the window may have changed since the look above.
          if (self->view != nullptr && self->live_serial.load() == serial)
            webkit_web_view_reload(self->view);
        });
        continue;
      }
      if (step == FirstScreenWatch::Step::remake && !self->recreating.load()) {
        // Set before the window is made again, since open_window_here reads it and passes it to
        // the new watch. This thread then ends, and the new window has its own.
        self->recreated_by_watch.store(true);
        self->on_main([&] { self->destroy_window(); });
        self->recreate_when_gone();
      }
      return;
    }
  }).detach();
}

void Shell::Impl::show_window_now() {
  const bool made = on_main([this] { return window != nullptr; });
  if (!made) {
    if (auto r = on_main([this] { return open_window_here(); }); !r) {
      shell_line("the window could not be made: " + r.error());
    }
    return;
  }
  // The window may have closed since the first question. That gives false, as does a window that
  // did not become visible, and both lead to making it again.
  const bool shown = on_main([this] {
    if (window == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    return gtk_widget_get_visible(window) != FALSE;
  });
  if (!shown) recreate_when_gone();
}

// Waits for the old window to go, then makes a new one. It must not run on the main thread: it
// sleeps, and the queued destroy needs the main loop to run. False means that another call is
// already at work.
bool Shell::Impl::recreate_when_gone() {
  if (recreating.exchange(true)) return false;
  bool gone = false;
  // 40 rounds of 50 ms make the 2 s named in the message below.
  for (int i = 0; i < 40; ++i) {
    if ((gone = on_main([this] { return window == nullptr; }))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (gone) {
    if (auto r = on_main([this] { return open_window_here(); }); !r) {
      shell_line("the window could not be made: " + r.error());
    }
  } else {
    shell_line("the window is still there after 2 s and did not answer; nothing more is done");
  }
  recreating.store(false);
  return true;
}

void Shell::Impl::web_content_stopped() {
  // `recovery` picks the action and calls the function given here when it wants a reload; a
  // returned text says why the reload was not possible.
  const Action action = recovery.stopped([this]() -> std::optional<std::string> {
    if (view == nullptr) return std::string("the window is gone");
    webkit_web_view_reload(view);
    return std::nullopt;
  });
  if (action != Action::GiveUp) return;
  // Nobody would see a dialog over a hidden or minimized window.
  if (window == nullptr || !visible(window)) return;
  // The text goes in through "%s", so a percent sign in it is not read as a format. The dialog is
  // shown without a nested loop, and its response destroys it.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             std::string(kGiveUpText).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kTitle).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void Shell::Impl::pick_folder(std::optional<std::string> start,
                              std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      "Where should the family photos live?", window != nullptr ? GTK_WINDOW(window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  if (start) {
    std::error_code ec;
    // Climbs from the wished path to the nearest folder that exists: for "photos/a.jpg" the file
    // is passed over and "photos" is taken. The parent of "/" is "/" itself, which the check below
    // needs to end the loop; a relative path ends empty.
    for (std::filesystem::path p(*start); !p.empty(); p = p.parent_path()) {
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), p.c_str());
        break;
      }
      if (p == p.parent_path()) break;
    }
  }
  struct Pending {
    std::weak_ptr<Shell::Impl> impl;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* pending = new Pending{weak_from_this(), std::move(done)};
  g_signal_connect(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        // Takes the Pending over, so it is freed when this handler returns. The handler must
        // therefore run only once for each dialog.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            // File names may hold any bytes, but the answer becomes JSON, and nlohmann's dump
            // throws on text that is not UTF-8.
            char* valid = g_utf8_make_valid(name, -1);
            chosen = std::string(valid);
            g_free(valid);
            g_free(name);
          }
        }
        // Cleared only if the field still names this dialog and the shell still lives.
        if (auto impl = pending->impl.lock(); impl && impl->dialog == GTK_FILE_CHOOSER_NATIVE(d)) {
          impl->dialog = nullptr;
        }
        // Called on cancel too, and when the shell is gone, with no value, so that the page gets
        // its answer.
        pending->done(std::move(chosen));
        g_object_unref(d);
      }),
      pending);
  dialog = native;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace qor_desktop::shell
