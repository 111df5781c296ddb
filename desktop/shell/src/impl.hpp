#pragma once
// The shell's state, shared with the threads that show, remake and watch the
// window: they hold it while they run.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "log_target.hpp"
#include "qor/clock/wait.hpp"
#include "qor/desktop/shell/recovery.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/shell/shell.hpp"

namespace qor_desktop::shell {

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  explicit Impl(ShellOptions o)
      : options(std::move(o)), recovery(options.clock), watch_wait(options.clock) {}

  ShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  Recovery recovery;
  std::function<bool(std::string_view)> own_page;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  std::string tray_icon_file;
  // Watches the tray host's name, so that an icon the host never took is
  // made again; `tray_remakes` counts those.
  GDBusConnection* tray_bus = nullptr;
  guint tray_host_watch = 0;
  int tray_remakes = 0;
  // The tray icon's identifier: the window label, unless an earlier icon
  // still holds that name on the bus (see `make_tray_again`).
  std::string tray_id{kWindowLabel};
  GtkWidget* menu = nullptr;
  GtkWidget* show_item = nullptr;
  GtkWidget* quit_item = nullptr;
  GtkFileChooserNative* dialog = nullptr;

  std::atomic<bool> page_drawn{false};
  std::atomic<bool> recreating{false};
  std::atomic<bool> recreated_by_watch{false};
  // Counts windows, so that a watchdog knows its own window from a new one.
  std::atomic<std::uint64_t> window_serial{0};
  // The serial of the window that exists; 0 when there is none.
  std::atomic<std::uint64_t> live_serial{0};
  std::atomic<bool> ending{false};
  // The watchdogs sleep on the shell's clock and are woken early when what
  // they wait for changes: the page drew, the window went, the shell ends.
  qor_clock::ClockWait watch_wait;
  std::atomic<std::uint64_t> watch_looks{0};

  std::expected<void, std::string> open_window_here();
  void build_context();
  WebKitWebView* make_view();
  void start_watch(std::uint64_t serial, bool remade_by_watch);
  bool watch_over(std::uint64_t serial) const {
    return ending.load() || page_drawn.load() || live_serial.load() != serial;
  }
  void wake_watch() {
    // Taken so that a watchdog between its last look and its sleep cannot
    // miss the wake.
    { std::lock_guard lock(watch_wait.mutex()); }
    watch_wait.notify_all();
  }
  void show_window_now();
  bool recreate_when_gone();
  void destroy_window();
  void web_content_stopped();
  void pick_folder(std::optional<std::string> start,
                   std::function<void(std::optional<std::string>)> done);
  void track_place();
  std::expected<void, std::string> make_indicator();
  void watch_tray_host();
  void check_tray_later();
  void ask_tray_host();
  void make_tray_again();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `f` on the main thread and gives its result; at once when called
  // there.
  template <class F>
  auto on_main(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto task = std::make_unique<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::packaged_task<R()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer p) { delete static_cast<std::packaged_task<R()>*>(p); });
    return result.get();
  }
};

}  // namespace qor_desktop::shell
