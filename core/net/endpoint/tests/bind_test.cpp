// Binding on the default ports of 127.0.0.1 while other sockets hold some of them.
// Every case here holds ports 47801 to 47821 (ctest's lock qor_udp_47801).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::endpoint {
namespace {

using namespace std::chrono_literals;

// The UDP ports bound on this machine now, from /proc.
std::set<std::uint16_t> bound_udp_ports() {
  std::set<std::uint16_t> ports;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos) ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// UDP sockets holding ports on every IPv4 address, as another program's
// would. Each is bound here, so a port counts as held only once it is ours:
// a socket of another test that has the port for a moment (the kernel hands
// out ports of this range for port 0 too) is waited out, not taken for a
// holder that might let go during the test.
class PortHolders {
 public:
  explicit PortHolders(const std::vector<std::uint16_t>& ports) {
    for (const std::uint16_t port : ports) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ADD_FAILURE() << "no socket: " << std::strerror(errno);
        return;
      }
      fds_.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      bool bound = false;
      for (int i = 0; i < 6000 && !bound; ++i) {
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        if (!bound && errno != EADDRINUSE) break;
        if (!bound) std::this_thread::sleep_for(10ms);
      }
      if (!bound) ADD_FAILURE() << "port " << port << " could not be held: " << std::strerror(errno);
    }
  }
  ~PortHolders() {
    for (const int fd : fds_) ::close(fd);
  }
  PortHolders(const PortHolders&) = delete;
  PortHolders& operator=(const PortHolders&) = delete;

 private:
  std::vector<int> fds_;
};

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t p = first; p <= last; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

struct BindFixture : ::testing::Test {
  qor_async::Runtime rt{{.workers = 1}};
  qor_crypto::device::SharedDeviceKeys keys = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x21);
    return qor_crypto::device::DeviceRootSecret::from_bytes(s).device_keys();
  }();
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::endpoint");

  BindFixture() {
    // The cases expect the default ports free but for their own holders:
    // wait out any other test's socket that has one just now.
    { PortHolders free_now(range(47801, 47821)); }
    log.clear();
  }

  std::expected<qor_quic::Endpoint, NetError> bind_with(BindSettings s) {
    auto r = rt.spawn(endpoint::bind(accepted_alpns(true, {}), *keys, s, true,
                                     qor_clock::SystemClock::shared()))
                 .wait_blocking();
    if (!r) throw std::runtime_error("the bind task failed");
    return std::move(*r);
  }
  std::vector<std::string> refused_addresses() const {
    std::vector<std::string> out;
    for (const auto& e : log.with_message("the endpoint could not bind this socket")) {
      out.push_back(e.fields.at("address"));
    }
    return out;
  }
  static BindSettings loopback(std::uint16_t port, std::uint16_t tries = kDefaultTries) {
    BindSettings s;
    s.ipv4 = {127, 0, 0, 1};
    s.port = port;
    s.tries = tries;
    s.ipv6 = true;
    return s;
  }
};

TEST_F(BindFixture, FreePortIsBoundAtTheFirstTry) {
  auto ep = bind_with(loopback(kDefaultPort));
  ASSERT_TRUE(ep) << ep.error().message();
  const auto addrs = ep->local_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(qor_quic::to_string(addrs[0]), "127.0.0.1:47801");
  EXPECT_EQ(qor_quic::to_string(addrs[1]), "[::1]:47801");
  EXPECT_TRUE(refused_addresses().empty());
  const auto all = log.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "segmentation offload: on");
  EXPECT_EQ(all[1].message,
            "endpoint bound (Free setup: no relay, no address lookup, no port mapping)");
  EXPECT_EQ(all[1].fields.at("device"), keys->device_id().short_text());
  EXPECT_EQ(all[1].fields.at("sockets"), "[127.0.0.1:47801, [::1]:47801]");
  ep->close();
}

TEST_F(BindFixture, HeldPortsAreSkipped) {
  PortHolders held(range(47801, 47805));
  auto ep = bind_with(loopback(kDefaultPort));
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(refused_addresses(),
            (std::vector<std::string>{"127.0.0.1:47801", "127.0.0.1:47802", "127.0.0.1:47803",
                                      "127.0.0.1:47804", "127.0.0.1:47805"}));
  EXPECT_EQ(ep->local_addrs()[0].port(), 47806);
  // As the system sees it.
  EXPECT_TRUE(bound_udp_ports().contains(47806));
  ep->close();
}

TEST_F(BindFixture, EveryPortHeld) {
  PortHolders held(range(47801, 47821));
  auto ep = bind_with(loopback(kDefaultPort));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().kind(), NetError::Kind::bind);
  EXPECT_EQ(refused_addresses().size(), 21u);
  const std::string text = ep.error().message();
  const std::string tail = " [io kind AddrInUse, os error 98]";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(BindFixture, PortsStopAt65535) {
  PortHolders held(range(65530, 65535));
  auto ep = bind_with(loopback(65530));
  ASSERT_FALSE(ep);
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i <= 20; ++i) {
    expected.push_back("127.0.0.1:" + std::to_string(std::min<std::uint32_t>(65530 + i, 65535)));
  }
  EXPECT_EQ(refused_addresses(), expected);
}

TEST_F(BindFixture, NoTriesMeansOneTry) {
  PortHolders held(range(47801, 47801));
  EXPECT_FALSE(bind_with(loopback(kDefaultPort, 0)));
  EXPECT_EQ(refused_addresses(), std::vector<std::string>{"127.0.0.1:47801"});
}

TEST_F(BindFixture, PortZeroIsOneTry) {
  // An address this machine does not have: the system refuses every port.
  BindSettings foreign;
  foreign.ipv4 = {198, 51, 100, 77};
  foreign.port = 0;
  foreign.tries = 20;
  foreign.ipv6 = false;
  auto ep = bind_with(foreign);
  ASSERT_FALSE(ep);
  EXPECT_EQ(refused_addresses(), std::vector<std::string>{"198.51.100.77:0"});

  // And a free one binds where the system chose.
  auto free = bind_with(loopback(0));
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_NE(free->local_addrs()[0].port(), 0);
  EXPECT_EQ(free->local_addrs()[1].port(), free->local_addrs()[0].port());
  free->close();
}

}  // namespace
}  // namespace qor_net::endpoint
