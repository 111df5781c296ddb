// The tray icon: "Show" and "Quit", Show also what a click on the icon does
// where the tray host supports it.

#include <cmath>
#include <system_error>

#include "impl.hpp"
#include "qor/desktop/shell/rules.hpp"

namespace qor_desktop::shell {

namespace {

constexpr int kIconSide = 44;
constexpr std::string_view kIconName = "quorrel-tray";

// A plain mark drawn here, so that no image file ships with the program: a
// filled disc with a lighter ring, anti-aliased at its edge.
GdkPixbuf* draw_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide);
  if (icon == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  const double c = (kIconSide - 1) / 2.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const double d = std::hypot(x - c, y - c);
      guchar* p = px + y * stride + x * 4;
      const double edge = std::clamp(20.5 - d, 0.0, 1.0);
      const bool ring = d > 12.0 && d < 16.0;
      p[0] = ring ? 0xf2 : 0x2b;
      p[1] = ring ? 0xc1 : 0x5d;
      p[2] = ring ? 0x4e : 0x8a;
      p[3] = static_cast<guchar>(255.0 * edge);
    }
  }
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
  const auto folder = *impl->options.data_folder / "icons";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("the tray icon could not be written: " + ec.message());
  GdkPixbuf* icon = draw_icon();
  if (icon == nullptr) return std::unexpected(std::string("the tray icon could not be drawn"));
  GError* error = nullptr;
  const auto file = folder / (std::string(kIconName) + ".png");
  const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(icon);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("the tray icon could not be written: " + why);
  }
  // Named by its full path: with an icon search path the library crashed
  // in its own timer when no tray host was there to answer.
  impl->indicator = app_indicator_new(std::string(kWindowLabel).c_str(), file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr)
    return std::unexpected(std::string("the tray icon could not be made"));
  app_indicator_set_title(impl->indicator, std::string(kTitle).c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_secondary_activate_target(impl->indicator, impl->show_item);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace qor_desktop::shell
