// The firewalld layer against a stand-in firewalld on a private bus of the
// test's own: which zone is asked and what counts as letting the port in,
// and every way the firewall stays unreadable.
#include "qor/firewalld/firewalld.hpp"

#include <gio/gio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bus.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_firewalld {
namespace {

using qor_sleep_inhibit::test::BusThread;
using qor_sleep_inhibit::test::own_name;
using qor_sleep_inhibit::test::PrivateBus;

// The cases below fill this by position: target, ports, protocols, services, interfaces.
// Reordering the fields would change or break them.
struct ZoneSetup {
  std::string target = "default";
  std::vector<std::pair<std::string, std::string>> ports;
  std::vector<std::string> protocols;
  std::vector<std::string> services;
  std::vector<std::string> interfaces;  // active when not empty
};

// Also filled by position in some cases. The services map gives each service name its (port text,
// protocol) pairs, the same shape as a zone's ports.
struct Setup {
  std::string default_zone = "public";
  std::map<std::string, ZoneSetup> zones;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> services;
  // The zone-settings call is held and never answered.
  bool silent = false;
};

// Serves the query methods of firewalld's runtime object from `Setup`.
class StandIn {
 public:
  // setup_ and info_ are ready before thread_ starts, because publish and the method calls read
  // them. The first callback puts the object on the bus, and the second runs when the serving
  // ends.
  StandIn(const std::string& address, Setup setup)
      : setup_(std::move(setup)),
        info_(g_dbus_node_info_new_for_xml(kXml, nullptr)),
        thread_(std::make_unique<BusThread>(
            address, [this](GDBusConnection* c) { return publish(c); },
            [this] {
              // Held calls are answered at the end, so none is left behind.
              for (auto* inv : held_) {
                // Answering uses up the invocation, so the list is cleared afterwards and no
                // pointer in it is used twice.
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                           "ended");
              }
              held_.clear();
            })) {}
  ~StandIn() {
    // Serving has to end before the interface descriptions are released, since the registered
    // objects were made from them.
    thread_.reset();
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
  }
  bool ok() const { return thread_->ok(); }

 private:
  // The order of the two interfaces matches the indexes 0 and 1 in publish. GDBus checks calls and
  // replies against these signatures and refuses methods that are not listed, so answer needs no
  // branch for unknown names.
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.fedoraproject.FirewallD1'>"
      "<method name='getDefaultZone'><arg type='s' direction='out'/></method>"
      "<method name='getServiceSettings2'><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='out'/></method></interface>"
      "<interface name='org.fedoraproject.FirewallD1.zone'>"
      "<method name='getActiveZones'><arg type='a{sa{sas}}' direction='out'/></method>"
      "<method name='getZoneSettings2'><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='out'/></method></interface>"
      "</node>";

  // The result is a floating value that the builder it is added to takes over, so callers release
  // nothing. The full type given at the start lets an empty list still end as a valid a(ss).
  static GVariant* pairs(const std::vector<std::pair<std::string, std::string>>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [port, protocol] : list) {
      g_variant_builder_add(&b, "(ss)", port.c_str(), protocol.c_str());
    }
    return g_variant_builder_end(&b);
  }
  static GVariant* strings(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : list) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
  }
  // Sends a D-Bus error instead of a value; on the asking side the call fails and udp_port returns
  // an error.
  static void invalid(GDBusMethodInvocation* inv, const char* what) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.fedoraproject.FirewallD1.Exception", what);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    // GDBus takes a plain function, so the object travels as the user data that publish
    // registered.
    static_cast<StandIn*>(self)->answer(method, params, inv);
  }

  // Every branch either replies to the invocation or puts it in held_ for a later reply; one that
  // did neither would leave the caller waiting until its time limit.
  void answer(std::string_view method, GVariant* params, GDBusMethodInvocation* inv) {
    if (method == "getDefaultZone") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", setup_.default_zone.c_str()));
    } else if (method == "getActiveZones") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sas}}"));
      for (const auto& [name, zone] : setup_.zones) {
        // A zone without interfaces is not active and stays out of the reply, though
        // getZoneSettings2 can still describe it.
        if (zone.interfaces.empty()) continue;
        GVariantBuilder parts;
        g_variant_builder_init(&parts, G_VARIANT_TYPE("a{sas}"));
        // "@as" takes the finished array as it is, whereas the next line passes the parts builder
        // itself, which is ended and used up there.
        g_variant_builder_add(&parts, "{s@as}", "interfaces", strings(zone.interfaces));
        g_variant_builder_add(&b, "{sa{sas}}", name.c_str(), &parts);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sa{sas}})", &b));
    } else if (method == "getZoneSettings2") {
      if (setup_.silent) {
        // The check comes before the zone name is read, so a silent setup holds the call whatever
        // zone is asked, and the caller runs into its time limit.
        held_.push_back(inv);
        return;
      }
      const gchar* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      const auto z = setup_.zones.find(name);
      // An unknown zone is an error and not an empty dictionary, which would read as a closed
      // zone.
      if (z == setup_.zones.end()) return invalid(inv, "INVALID_ZONE");
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "target", g_variant_new_string(z->second.target.c_str()));
      g_variant_builder_add(&b, "{sv}", "ports", pairs(z->second.ports));
      g_variant_builder_add(&b, "{sv}", "protocols", strings(z->second.protocols));
      g_variant_builder_add(&b, "{sv}", "services", strings(z->second.services));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
    } else {
      // With the other three methods handled above, this is getServiceSettings2.
      const gchar* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      const auto s = setup_.services.find(name);
      if (s == setup_.services.end()) return invalid(inv, "INVALID_SERVICE");
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      // A service's reply carries just its ports, the one entry that service_holds reads.
      g_variant_builder_add(&b, "{sv}", "ports", pairs(s->second));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
    }
  }

  bool publish(GDBusConnection* c) {
    GDBusInterfaceVTable vtable{};
    vtable.method_call = &StandIn::on_call;
    bool fine = info_ != nullptr;
    // Registers the two interfaces on the same object path and stops at the first failure. If the
    // XML did not parse, info_ is null and the loop is not entered.
    for (int i = 0; i < 2 && fine; ++i) {
      fine = g_dbus_connection_register_object(c, "/org/fedoraproject/FirewallD1",
                                               info_->interfaces[i], &vtable, this, nullptr,
                                               nullptr) != 0;
    }
    // The name is taken last, so whoever sees it owned finds the object already in place.
    return fine && own_name(c, "org.fedoraproject.FirewallD1");
  }

  Setup setup_;
  GDBusNodeInfo* info_ = nullptr;
  // Zone-settings calls kept unanswered by a silent setup, until the thread's closing callback
  // answers them.
  std::vector<GDBusMethodInvocation*> held_;
  // Last: the served thread ends before the members its calls use.
  std::unique_ptr<BusThread> thread_;
};

// The port asked about throughout; the port texts in the cases are chosen to hold it or to fall
// just beside it.
constexpr std::uint16_t kPort = 47801;

// An empty want expects an error from udp_port, which is a different outcome from a Verdict whose
// open is false.
struct Case {
  const char* what;
  qor_firewalld::Setup setup;
  std::optional<std::string> interface;
  // None: the firewall cannot be read.
  std::optional<Verdict> want;
};

class Asked : public ::testing::TestWithParam<Case> {};

TEST_P(Asked, TheZoneThatServesTheAddressDecides) {
  PrivateBus bus;
  // An empty address means that no private bus came up, so the test is skipped and not failed.
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  const auto& c = GetParam();
  StandIn firewalld(bus.address(), c.setup);
  ASSERT_TRUE(firewalld.ok());
  // The silent case has to wait out the whole limit, so it gets 300 ms; the others get 5000 ms so
  // that a slow machine does not fail them.
  Config config{bus.address(), c.setup.silent ? 300 : 5000};
  const auto got = udp_port(config, kPort, c.interface);
  if (!c.want) {
    // The message is evaluated only when the expectation fails, that is when got holds a value, so
    // reading the zone there is valid.
    EXPECT_FALSE(got) << "read as zone " << got->zone;
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->zone, c.want->zone);
  EXPECT_EQ(got->open, c.want->open);
}

// Puts the zone under the default name "public" and adds two services. "qor-like" names 47801 for
// tcp and holds it for udp only through the range 47800-47802, so a match needs both the protocol
// check and the range check.
Setup one_zone(ZoneSetup zone) {
  Setup s;
  s.zones["public"] = std::move(zone);
  s.services["dhcpv6-client"] = {{"546", "udp"}};
  s.services["qor-like"] = {{"47801", "tcp"}, {"47800-47802", "udp"}};
  return s;
}

// "public" is closed and has no interface, while "home" is open and active on wlp2s0, so the
// verdict shows which zone was asked.
Setup two_zones() {
  Setup s = one_zone({});
  s.zones["home"] = ZoneSetup{"default", {{"47801", "udp"}}, {}, {}, {"wlp2s0"}};
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, Asked,
    ::testing::Values(
        Case{"open_port", one_zone({"default", {{"47801", "udp"}}, {}, {}, {}}), std::nullopt,
             Verdict{"public", true}},
        Case{"closed_port", one_zone({"default", {{"22", "tcp"}, {"5353", "udp"}}, {}, {}, {}}),
             std::nullopt, Verdict{"public", false}},
        Case{"tcp_is_not_udp", one_zone({"default", {{"47801", "tcp"}}, {}, {}, {}}), std::nullopt,
             Verdict{"public", false}},
        Case{"port_range", one_zone({"default", {{"47000-48000", "udp"}}, {}, {}, {}}),
             std::nullopt, Verdict{"public", true}},
        Case{"range_beside_it", one_zone({"default", {{"47802-48000", "udp"}}, {}, {}, {}}),
             std::nullopt, Verdict{"public", false}},
        Case{"service_with_the_port",
             one_zone({"default", {}, {}, {"dhcpv6-client", "qor-like"}, {}}), std::nullopt,
             Verdict{"public", true}},
        Case{"services_without_it", one_zone({"default", {}, {}, {"dhcpv6-client"}, {}}),
             std::nullopt, Verdict{"public", false}},
        Case{"accept_target", one_zone({"ACCEPT", {}, {}, {}, {}}), std::nullopt,
             Verdict{"public", true}},
        Case{"drop_target", one_zone({"DROP", {}, {}, {}, {}}), std::nullopt,
             Verdict{"public", false}},
        Case{"udp_protocol", one_zone({"default", {}, {"udp"}, {}, {}}), std::nullopt,
             Verdict{"public", true}},
        Case{"zone_by_interface", two_zones(), "wlp2s0", Verdict{"home", true}},
        Case{"interface_in_no_zone_takes_the_default", two_zones(), "eth7",
             Verdict{"public", false}},
        Case{"no_interface_takes_the_default", two_zones(), std::nullopt, Verdict{"public", false}},
        Case{"an_unreadable_service_is_not_closed",
             one_zone({"default", {}, {}, {"not-there"}, {}}), std::nullopt, std::nullopt},
        Case{"a_default_zone_that_is_not_there", Setup{"gone", {}, {}, false}, std::nullopt,
             std::nullopt},
        Case{"never_answers", Setup{"public", {{"public", {}}}, {}, true}, std::nullopt,
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

// The sockets this process holds open: a connection to a bus is one. GLib's
// own wake-up descriptors are made and freed by its worker thread in its own
// time, so they are left out.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // These links read like "socket:[1234]". With the error code, an entry that is gone by the
    // time it is read gives an empty path and is not counted, where the other overload would
    // throw.
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST(Firewalld, EveryAskLetsItsConnectionGo) {
  // The engine asks again every few minutes for as long as it runs.
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  qor_firewalld::Setup setup;
  setup.zones["public"] = ZoneSetup{"default", {{"47801", "udp"}}, {}, {}, {}};
  StandIn firewalld(bus.address(), setup);
  ASSERT_TRUE(firewalld.ok());
  // One ask goes first, so sockets that stay open after a first use belong to the baseline and are
  // not taken for a leak.
  ASSERT_TRUE(udp_port(Config{bus.address(), 5000}, kPort, std::nullopt));
  const auto before = open_sockets();
  for (int i = 0; i < 20; ++i) {
    const auto got = udp_port(Config{bus.address(), 5000}, kPort, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->open);
  }
  // A connection kept open by each ask would show up here as 20 extra sockets.
  EXPECT_EQ(open_sockets(), before);
}

TEST(Firewalld, NoFirewalldOnTheBusIsUnreadable) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  // The bus itself answers, but no StandIn was started, so NameHasOwner gives false and the
  // question ends before any zone is asked.
  const auto got = udp_port(Config{bus.address(), 5000}, kPort, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "firewalld is not running");
}

TEST(Firewalld, NoBusIsUnreadable) {
  // The connection fails first, so the interface given here is not looked up.
  const auto got =
      udp_port(Config{"unix:path=/nonexistent/qor-no-bus", 5000}, kPort, std::string("eth0"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("the system bus did not answer"), std::string::npos) << got.error();
}

TEST(Firewalld, ABusThatNeverSpeaksRunsIntoTheLimit) {
  // A listening socket that accepts and then says nothing: the connection's
  // handshake waits for the bus and is cut at the call's limit.
  qor_testkit::TempDir dir("qor-firewalld");
  const auto path = (dir.path() / "bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long and ends it with a null, so it cannot run past sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call is needed: the kernel completes the connection into the backlog, so the client
  // connects and then waits for a handshake that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The 200 ms limit also covers connecting, which is the step that has to give up here.
  const auto got = udp_port(Config{"unix:path=" + path, 200}, kPort, std::nullopt);
  ::close(fd);
  // Only the failure is required, not its wording; without the limit this test would hang.
  EXPECT_FALSE(got);
}

struct PortText {
  const char* text;
  bool holds;
};

TEST(Firewalld, PortTexts) {
  // The refused texts fail in different ways. "47802-47000" has two valid numbers, but 47801 lies
  // below the first; "-47801" splits into an empty lower bound; "47801-99999" fails as a whole
  // because its upper bound exceeds 65535, although the lower bound equals the port; "0x47801"
  // stops being a number at the x.
  for (const auto& [text, holds] : std::vector<PortText>{{"47801", true},
                                                         {"47800", false},
                                                         {"47801-47801", true},
                                                         {"1-65535", true},
                                                         {"47802-47000", false},
                                                         {"", false},
                                                         {"-", false},
                                                         {"47801-", false},
                                                         {"-47801", false},
                                                         {" 47801", false},
                                                         {"+47801", false},
                                                         {"0x47801", false},
                                                         {"147801", false},
                                                         {"47801-99999", false},
                                                         {"4780a", false}}) {
    EXPECT_EQ(port_text_holds(text, kPort), holds) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace qor_firewalld
