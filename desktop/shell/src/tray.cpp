// The tray icon: "Show" and "Quit", Show also what a click on the icon does
// where the tray host supports it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "impl.hpp"
#include "qor/applog/event.hpp"
#include "qor/desktop/icon/mark.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/files/fsutil/write.hpp"

namespace qor_desktop::shell {

namespace {

constexpr int kIconSide = qor_desktop::icon::kDesignSide;
constexpr std::string_view kIconName = "quorrel-tray";
constexpr std::string_view kTrayHostName = "org.kde.StatusNotifierWatcher";
// How long the tray host is given to take the icon once it is there, and
// how many times the icon is made again when it did not.
constexpr std::chrono::seconds kTrayHostGrace{5};
constexpr int kTrayRemakes = 3;

// The mark drawn here, so that no image file ships with the program; the
// icon theme's files are the same drawing.
GdkPixbuf* draw_icon() {
  const auto mark = qor_desktop::icon::draw(kIconSide);
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide);
  if (icon == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  for (int y = 0; y < kIconSide; ++y)
    std::copy_n(mark.bytes.data() + y * kIconSide * 4, kIconSide * 4, px + y * stride);
  return icon;
}

}  // namespace

std::expected<void, std::string> Shell::build_tray() {
  auto* impl = impl_.get();
  if (impl->indicator != nullptr) return {};
  impl->menu = gtk_menu_new();
  impl->show_item = gtk_menu_item_new_with_label("Show");
  impl->quit_item = gtk_menu_item_new_with_label("Quit");
  if (impl->menu == nullptr || impl->show_item == nullptr || impl->quit_item == nullptr) {
    return std::unexpected(std::string("the tray menu could not be made"));
  }
  g_object_ref_sink(impl->menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->quit_item);
  g_signal_connect(
      impl->show_item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer p) { static_cast<Shell*>(p)->show_window(); }), this);
  g_signal_connect(impl->quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* i = static_cast<Shell::Impl*>(p);
                     if (i->options.quit) i->options.quit();
                   }),
                   impl);
  gtk_widget_show_all(impl->menu);

  // The tray host reads the icon from a file by its name.
  if (!impl->options.data_folder)
    return std::unexpected(std::string("there is no folder for the tray icon"));
  // The shell's own folders and file: this user's alone whatever the
  // umask, never another user's, never written through a link.
  const auto folder = *impl->options.data_folder / "icons";
  for (const auto& own : {*impl->options.data_folder, folder}) {
    if (auto made = qor_files::fsutil::private_folder(own); !made)
      return std::unexpected("the tray icon could not be written: " + made.error().message());
  }
  GdkPixbuf* icon = draw_icon();
  if (icon == nullptr) return std::unexpected(std::string("the tray icon could not be drawn"));
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  const bool drawn =
      gdk_pixbuf_save_to_buffer(icon, &png, &png_size, "png", &error, nullptr) != FALSE;
  g_object_unref(icon);
  if (!drawn) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("the tray icon could not be written: " + why);
  }
  const std::unique_ptr<gchar, decltype(&g_free)> held(png, &g_free);
  const auto file = folder / (std::string(kIconName) + ".png");
  const auto fd = qor_files::fsutil::open_private(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected("the tray icon could not be written: " + fd.error().message());
  const auto written = qor_files::fsutil::write_all(*fd, std::string_view(png, png_size));
  ::close(*fd);
  if (!written)
    return std::unexpected("the tray icon could not be written: " + written.error().message());
  impl->tray_icon_file = file.string();
  // The icon library asks for the session bus and for the tray host's name
  // at once, and loses the host when the name's answer comes first: the bus
  // opened here beforehand makes that rare, and the watch below mends it.
  if (impl->tray_bus == nullptr)
    impl->tray_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (auto made = impl->make_indicator(); !made) return made;
  impl->watch_tray_host();
  return {};
}

std::expected<void, std::string> Shell::Impl::make_indicator() {
  // Named by its full path: with an icon search path the library crashed
  // in its own timer when no tray host was there to answer.
  indicator = app_indicator_new(tray_id.c_str(), tray_icon_file.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
  app_indicator_set_title(indicator, std::string(kTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void Shell::Impl::watch_tray_host() {
  if (tray_bus == nullptr) return;
  tray_host_watch = g_bus_watch_name_on_connection(
      tray_bus, std::string(kTrayHostName).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        static_cast<Shell::Impl*>(p)->check_tray_later();
      },
      nullptr, this, nullptr);
}

void Shell::Impl::check_tray_later() {
  const auto start = options.clock->monotonic();
  std::thread([self = shared_from_this(), start] {
    {
      std::unique_lock lock(self->watch_wait.mutex());
      self->watch_wait.wait_until(lock, start.saturating_add(kTrayHostGrace),
                                  [&] { return self->ending.load(); });
    }
    if (self->ending.load()) return;
    self->on_main([&] { self->ask_tray_host(); });
  }).detach();
}

// Asks the tray host which icons it holds: the library's own word on whether
// it registered is not kept where it can be read.
void Shell::Impl::ask_tray_host() {
  if (ending.load() || indicator == nullptr || tray_bus == nullptr) return;
  g_dbus_connection_call(
      tray_bus, std::string(kTrayHostName).c_str(), "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", std::string(kTrayHostName).c_str(), "RegisteredStatusNotifierItems"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer p) {
        auto self =
            std::shared_ptr<Shell::Impl>(static_cast<std::weak_ptr<Shell::Impl>*>(p)->lock());
        delete static_cast<std::weak_ptr<Shell::Impl>*>(p);
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        // No answer: the host went, and comes back through the name watch.
        if (answer == nullptr) return;
        bool held = false;
        GVariant* boxed = nullptr;
        g_variant_get(answer, "(v)", &boxed);
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("as"))) {
          const std::string_view ours = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(bus));
          GVariantIter it;
          const gchar* entry = nullptr;
          g_variant_iter_init(&it, boxed);
          while (g_variant_iter_next(&it, "&s", &entry)) {
            held = held || std::string_view(entry).starts_with(ours);
          }
        } else {
          held = true;  // a host that does not list its icons is taken at its word
        }
        g_variant_unref(boxed);
        g_variant_unref(answer);
        if (self && !held) self->make_tray_again();
      },
      new std::weak_ptr<Shell::Impl>(weak_from_this()));
}

void Shell::Impl::make_tray_again() {
  if (ending.load() || indicator == nullptr || tray_remakes >= kTrayRemakes) return;
  ++tray_remakes;
  qor_applog::warn(shell::kTarget, "the tray host did not take the tray icon: it is made again");
  // An icon that lost the library's race for the host (above) is never let
  // go inside the library: it lives on, its item exported on the bus at
  // the path its identifier names, where the new icon could then not be
  // exported. It is set passive, which hosts hide should it ever register,
  // and the new icon gets an identifier of its own.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  GObject* old = G_OBJECT(indicator);
  g_object_add_weak_pointer(old, reinterpret_cast<gpointer*>(&old));
  g_object_unref(indicator);
  indicator = nullptr;
  if (old != nullptr) {
    g_object_remove_weak_pointer(old, reinterpret_cast<gpointer*>(&old));
    tray_id = std::string(kWindowLabel) + "-" + std::to_string(tray_remakes + 1);
    qor_applog::warn(shell::kTarget, "the last tray icon lives on: the new one is named apart",
                     {qor_applog::display("identifier", tray_id)});
  }
  if (auto made = make_indicator(); !made) {
    qor_applog::warn(shell::kTarget, "the tray icon could not be made again",
                     {qor_applog::display("error", made.error())});
    return;
  }
  check_tray_later();
}

}  // namespace qor_desktop::shell
