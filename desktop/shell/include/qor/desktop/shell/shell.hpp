#pragma once
// The desktop shell: the tray icon and the one main window whose web view
// shows the page built into the program. The window may be closed, made
// again and shown from any thread; the tray lives as long as the program.
//
// Made and used on the thread that runs GTK's main loop, except
// `show_window` and `recreate_when_gone`, whose work runs on threads of
// their own and reaches the window through the main loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/clock/clock.hpp"
#include "qor/desktop/shell/descriptor.hpp"

// GTK and WebKit types, for tests that drive the widgets themselves.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _AppIndicator AppIndicator;

namespace qor_desktop::shell {

struct ShellOptions {
  qor_clock::SharedClock clock;
  // Web-view data, the window's place file and the tray's icon; none when
  // this user has no data folder (then nothing is kept between runs).
  std::optional<std::filesystem::path> data_folder;
  // The page's engine descriptor; none when the engine did not start.
  std::optional<WipedText> descriptor;
  // The tray's Quit.
  std::function<void()> quit;
  // The start-at-sign-in line for the page.
  std::function<std::optional<std::string>()> startup_line;
  std::string opener = "/usr/bin/xdg-open";
};

class Shell {
 public:
  // After GTK was initialised, on its thread.
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  std::expected<void, std::string> build_tray();
  // Makes, places and shows the window; from any thread.
  std::expected<void, std::string> open_window();
  // Returns at once; a missing window is made, a stuck one made again.
  void show_window();
  // Waits up to 2 s for the window to be gone and makes it again; false
  // when another remaking was already under way. Not on the main thread.
  bool recreate_when_gone();
  // Writes the window's last normal place.
  void save_place();

  // What tests look at and drive.
  GtkWidget* window() const;
  WebKitWebView* web_view() const;
  GtkWidget* tray_item(std::string_view id) const;
  AppIndicator* tray_icon() const;
  GtkFileChooserNative* folder_dialog() const;
  bool page_drawn() const;
  // How many times the first-screen watchdogs looked at their windows.
  std::uint64_t watch_looks() const;
  // The rule the window's navigations go through (tests widen it).
  void set_navigation_rule(std::function<bool(std::string_view)> rule);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's one shell, once made: the window can then be asked for
// from anywhere (a second start, the camera prompt).
void set_app(Shell* shell);
// Shows the window once the shell is set; does nothing before.
void request_window();

}  // namespace qor_desktop::shell
