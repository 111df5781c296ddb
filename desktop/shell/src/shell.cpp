/*
 * Forwards the public calls to the shared `Impl` and takes the widgets down at the end. Work on
 * threads of its own holds a share of `Impl`, so the state can outlive the `Shell`.
 * `request_window` reaches the one registered shell through an atomic pointer.
 */
#include <atomic>
#include <thread>

#include "impl.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/window_state/window_state.hpp"

namespace qor_desktop::shell {

Shell::Shell(ShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->own_page = [](std::string_view url) { return is_own_page(url); };
}

Shell::~Shell() {
  // Set before the wake, so that a woken watchdog finds it and stops.
  impl_->ending.store(true);
  impl_->wake_watch();
  if (impl_->dialog != nullptr) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(impl_->dialog));
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  // The name watch was given a bare `Impl` pointer, so it is removed here while `Impl` still
  // exists.
  if (impl_->tray_host_watch != 0) g_bus_unwatch_name(impl_->tray_host_watch);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  impl_->indicator = nullptr;
  if (impl_->tray_bus != nullptr) g_object_unref(impl_->tray_bus);
  impl_->tray_bus = nullptr;
  if (impl_->menu != nullptr) gtk_widget_destroy(impl_->menu);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::expected<void, std::string> Shell::open_window() {
  // A bare pointer is enough because `on_main` waits for the result.
  return impl_->on_main([impl = impl_.get()] { return impl->open_window_here(); });
}

void Shell::show_window() {
  // A remaking already under way will bring a window, so this request is dropped.
  if (impl_->recreating.load()) return;
  std::thread([self = impl_] { self->show_window_now(); }).detach();
}

bool Shell::recreate_when_gone() { return impl_->recreate_when_gone(); }

void Shell::save_place() {
  window_state::save(impl_->options.data_folder, window_state::history());
}

GtkWidget* Shell::window() const { return impl_->window; }
WebKitWebView* Shell::web_view() const { return impl_->view; }
GtkFileChooserNative* Shell::folder_dialog() const { return impl_->dialog; }
bool Shell::page_drawn() const { return impl_->page_drawn.load(); }
std::uint64_t Shell::watch_looks() const { return impl_->watch_looks.load(); }

GtkWidget* Shell::tray_item(std::string_view id) const {
  if (id == "show") return impl_->show_item;
  if (id == "quit") return impl_->quit_item;
  return nullptr;
}

AppIndicator* Shell::tray_icon() const { return impl_->indicator; }

void Shell::set_navigation_rule(std::function<bool(std::string_view)> rule) {
  impl_->own_page = std::move(rule);
}

namespace {
std::atomic<Shell*> g_app{nullptr};
}

void set_app(Shell* shell) {
  Shell* none = nullptr;
  // The first shell set stays; a later call changes nothing. The pointer is not owned.
  g_app.compare_exchange_strong(none, shell);
}

void request_window() {
  if (Shell* s = g_app.load()) s->show_window();
}

}  // namespace qor_desktop::shell
