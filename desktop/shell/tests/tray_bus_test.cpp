// The tray icon as a tray host sees it on the session bus: a small
// StatusNotifierWatcher of the test's own takes the item's registration,
// then reads the item and its menu and sends clicks back through the bus.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include "display.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/shell/shell.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_desktop::shell;
using qor_desktop::test::pump_until;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Item {
  std::string service;
  std::string path;
};

// The watcher, on a connection of its own as a desktop's would be; it says
// a tray host is there.
class Watcher {
 public:
  // `refusals`: how many registrations are answered with an error first,
  // as by a tray host that is not ready.
  explicit Watcher(int refusals = 0) : refusals_(refusals) {
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (conn_ == nullptr) {
      error_ = e != nullptr ? e->message : "no bus";
      g_clear_error(&e);
      return;
    }
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::method, &Watcher::property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, &e);
    if (registration_ == 0) {
      error_ = e != nullptr ? e->message : "not registered";
      g_clear_error(&e);
      return;
    }
    owner_ = g_bus_own_name_on_connection(
        conn_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Watcher*>(p)->owned_ = true; },
        [](GDBusConnection*, const gchar*, gpointer p) {
          static_cast<Watcher*>(p)->error_ = "the watcher's name was not granted";
        },
        this, nullptr);
  }
  ~Watcher() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(conn_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool ready() const { return owned_ || !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::vector<Item>& items() const { return items_; }
  int asked() const { return asked_; }
  // What each registration named, refused ones included.
  const std::vector<std::string>& asked_paths() const { return asked_paths_; }

  // Calls `method` on `to` and waits for the answer, running the main loop
  // meanwhile (the item answers from it); none on an error.
  std::optional<GVariant*> call(const Item& to, const char* iface, const char* method,
                                GVariant* args, std::string* why = nullptr) {
    struct Answer {
      bool done = false;
      GVariant* value = nullptr;
      std::string error;
    } a;
    g_dbus_connection_call(
        conn_, to.service.c_str(), to.path.c_str(), iface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr,
        [](GObject* c, GAsyncResult* r, gpointer p) {
          auto* a = static_cast<Answer*>(p);
          GError* e = nullptr;
          a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(c), r, &e);
          if (e != nullptr) a->error = e->message;
          g_clear_error(&e);
          a->done = true;
        },
        &a);
    pump_until([&] { return a.done; }, 10'000);
    if (why != nullptr) *why = a.error;
    if (a.value == nullptr) return std::nullopt;
    return a.value;
  }

 private:
  static void method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                     const gchar* name, GVariant* args, GDBusMethodInvocation* call, gpointer p) {
    auto* self = static_cast<Watcher*>(p);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      ++self->asked_;
      const gchar* path = nullptr;
      g_variant_get(args, "(&s)", &path);
      self->asked_paths_.emplace_back(path);
      if (self->refusals_ > 0) {
        --self->refusals_;
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                   "the tray host is not ready");
        return;
      }
      const gchar* given = nullptr;
      g_variant_get(args, "(&s)", &given);
      // Items name either their object path on the caller's connection or
      // a bus name of their own.
      Item item = given[0] == '/' ? Item{sender, given} : Item{given, "/StatusNotifierItem"};
      self->items_.push_back(item);
      g_dbus_connection_emit_signal(
          conn, nullptr, "/StatusNotifierWatcher", kWatcherName, "StatusNotifierItemRegistered",
          g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer p) {
    auto* self = static_cast<Watcher*>(p);
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  int refusals_ = 0;
  int asked_ = 0;
  std::vector<std::string> asked_paths_;
  std::string error_;
  std::vector<Item> items_;
};

std::string text_of(GVariant* dict, const char* key) {
  const gchar* v = nullptr;
  return g_variant_lookup(dict, key, "&s", &v) ? std::string(v) : std::string("(none)");
}

// The icon library watches for the tray host's name and asks for the
// session bus at once. When the name's answer comes first it builds its
// proxy for the host on no connection (GLib logs a critical from
// g_dbus_proxy_new) and that icon never registers; on a loaded machine
// that happens a few times in a hundred. The shell makes the icon again a
// grace after it finds the host without it, as time passing would let it.
// The test gives those graces on its clock, and only to an icon that lost
// the race: a grace given while a registration is still under way would
// have the shell make a second icon beside the first.
class Graces {
 public:
  explicit Graces(std::shared_ptr<qor_clock::ManualClock> clock) : clock_(std::move(clock)) {
    handler_ = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &Graces::logged, this);
  }
  ~Graces() { g_log_remove_handler("GLib-GIO", handler_); }
  Graces(const Graces&) = delete;
  Graces& operator=(const Graces&) = delete;

  // The shell's look at the host waits on the clock, begun after the
  // clock last moved, so that a move now reaches that look.
  bool look_waits() const {
    return clock_->sleepers() == 1 && clock_->listeners_added() > moved_at_;
  }
  void give() {
    moved_at_ = clock_->listeners_added();
    clock_->advance(std::chrono::seconds(5));
  }
  // Runs the loop until `done()`, giving the shell's look its grace after
  // each race the icon library lost.
  template <class Pred>
  bool until(Pred done, int limit_ms = 60'000) {
    return pump_until(
        [&] {
          if (done()) return true;
          if (lost_ > graced_ && look_waits()) {
            ++graced_;
            give();
          }
          return false;
        },
        limit_ms);
  }
  int lost() const { return lost_; }

 private:
  static void logged(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer p) {
    if (message != nullptr &&
        std::string_view(message).find("g_dbus_proxy_new") != std::string_view::npos)
      ++static_cast<Graces*>(p)->lost_;
    g_log_default_handler(domain, level, message, nullptr);
  }

  std::shared_ptr<qor_clock::ManualClock> clock_;
  guint handler_ = 0;
  int lost_ = 0;
  int graced_ = 0;
  std::uint64_t moved_at_ = 0;
};

TEST(TrayOnTheBus, RegistersWithTheWatcherAndAnswersItsHost) {
  const auto why = qor_desktop::test::start_display();
  if (!why.empty()) GTEST_SKIP() << why;
  qor_testkit::TempDir tmp;
  int quits = 0;
  auto clock = qor_clock::ManualClock::shared();
  Graces graces(clock);
  auto shell = std::make_unique<Shell>(ShellOptions{
      .clock = clock,
      .data_folder = tmp.path() / kAppFolder,
      .descriptor = std::nullopt,
      .quit = [&] { ++quits; },
      .startup_line = {},
      .opener = (tmp.path() / "no-opener").string(),
  });
  Watcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.ready(); }));
  ASSERT_EQ(watcher.error(), "");

  ASSERT_TRUE(shell->build_tray());
  // The indicator looks for the watcher and registers in steps of its own,
  // each a bus round trip: a loaded machine is given a minute for them.
  ASSERT_TRUE(graces.until([&] { return !watcher.items().empty(); }))
      << "races the icon library lost: " << graces.lost();
  ASSERT_EQ(watcher.items().size(), 1u);
  const Item item = watcher.items()[0];

  // What the host shows: the title, the icon written out, and the menu.
  auto props = watcher.call(item, "org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(props);
  GVariant* all = g_variant_get_child_value(*props, 0);
  EXPECT_EQ(text_of(all, "Title"), "Quorrel");
  EXPECT_EQ(text_of(all, "Status"), "Active");
  EXPECT_EQ(text_of(all, "Category"), "ApplicationStatus");
  EXPECT_EQ(text_of(all, "IconName"),
            (tmp.path() / kAppFolder / "icons" / "quorrel-tray.png").string());
  const gchar* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(all, "Menu", "&o", &menu_path));
  const Item menu{item.service, menu_path};
  g_variant_unref(all);
  g_variant_unref(*props);

  auto layout = watcher.call(menu, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new_parsed("(0, -1, @as [])"));
  ASSERT_TRUE(layout);
  std::vector<std::pair<std::string, int>> entries;
  GVariant* root = g_variant_get_child_value(*layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    entries.emplace_back(text_of(child_props, "label"), id);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*layout);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "Show");
  EXPECT_EQ(entries[1].first, "Quit");

  // A click on "Show" in the host's menu shows the window.
  auto clicked = [&](int id) {
    std::string why;
    auto r = watcher.call(menu, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &why);
    if (r) g_variant_unref(*r);
    return why;
  };
  EXPECT_EQ(clicked(entries[0].second), "");
  ASSERT_TRUE(pump_until(
      [&] { return shell->window() != nullptr && gtk_widget_get_mapped(shell->window()); }));

  // Closed, then the icon's secondary click (a middle click) shows it again.
  gtk_window_close(GTK_WINDOW(shell->window()));
  ASSERT_TRUE(pump_until([&] { return shell->window() == nullptr; }));
  std::string secondary_error;
  if (auto r = watcher.call(item, "org.kde.StatusNotifierItem", "SecondaryActivate",
                            g_variant_new("(ii)", 0, 0), &secondary_error)) {
    g_variant_unref(*r);
  }
  EXPECT_EQ(secondary_error, "");
  EXPECT_TRUE(pump_until(
      [&] { return shell->window() != nullptr && gtk_widget_get_mapped(shell->window()); }));

  // "Quit" asks the program to end.
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(clicked(entries[1].second), "");
  EXPECT_TRUE(pump_until([&] { return quits == 1; }));
  shell.reset();
  qor_desktop::test::pump_for(100);
}

// A tray host that did not take the icon (here it refused the first
// registration; the icon library also loses a host that answers too fast)
// gets the icon made again once the host has been there a while. With
// `old_lives_on`, something still holds the refused icon, as the library
// holds one that lost its race: the new icon must still reach the host.
void made_again(bool old_lives_on) {
  const auto why = qor_desktop::test::start_display();
  if (!why.empty()) GTEST_SKIP() << why;
  qor_testkit::TempDir tmp;
  auto clock = qor_clock::ManualClock::shared();
  Graces graces(clock);
  Watcher watcher(1);
  ASSERT_TRUE(pump_until([&] { return watcher.ready(); }));
  ASSERT_EQ(watcher.error(), "");
  auto shell = std::make_unique<Shell>(ShellOptions{
      .clock = clock,
      .data_folder = tmp.path() / kAppFolder,
      .descriptor = std::nullopt,
      .quit = [] {},
      .startup_line = {},
      .opener = (tmp.path() / "no-opener").string(),
  });
  ASSERT_TRUE(shell->build_tray());
  gpointer held = old_lives_on ? g_object_ref(shell->tray_icon()) : nullptr;
  ASSERT_TRUE(graces.until([&] { return watcher.asked() == 1; }))
      << "races the icon library lost: " << graces.lost();
  // The shell looks at the host a grace after it saw the host's name; moving
  // the clock before that look has read the time would leave it waiting for
  // a grace the test never gives.
  ASSERT_TRUE(pump_until([&] { return graces.look_waits(); }, 60'000));
  EXPECT_TRUE(watcher.items().empty());

  graces.give();
  ASSERT_TRUE(graces.until([&] { return !watcher.items().empty(); }))
      << "races the icon library lost: " << graces.lost();
  EXPECT_EQ(watcher.asked(), 2);
  ASSERT_EQ(watcher.items().size(), 1u);
  const auto& refused = watcher.asked_paths().front();
  if (old_lives_on) {
    // Named apart from the icon that lives on, and that one hidden.
    EXPECT_NE(watcher.items()[0].path, refused);
    EXPECT_EQ(app_indicator_get_status(APP_INDICATOR(held)), APP_INDICATOR_STATUS_PASSIVE);
  } else if (graces.lost() == 0) {
    EXPECT_EQ(watcher.items()[0].path, refused);  // the same identifier when nothing holds it
  }
  shell.reset();
  if (held != nullptr) g_object_unref(held);
  qor_desktop::test::pump_for(100);
}

TEST(TrayOnTheBus, AnIconTheHostDidNotTakeIsMadeAgain) { made_again(false); }

TEST(TrayOnTheBus, AnIconMadeAgainReachesTheHostWhileTheOldOneLivesOn) { made_again(true); }

}  // namespace
