// Datagram sizes on a loopback path, whose device carries far more than an
// Ethernet frame: a connection grows its datagrams only to a size a probe
// showed to pass, and where the path behind the address carries less (a
// forwarder listening on it, passing datagrams on to a smaller network) it
// falls back to a smaller size, down to the one every path carries, and
// the transfer arrives whole.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "endpoint_access.hpp"
#include "quic_conn.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
// Named apart: the tests of this folder share unity batches.
namespace datagram_size {

// Data keeps moving until both sides' probes have settled, and then for
// this much more, sent at the size they settled on. How long probing takes
// is a matter of round trips and loss timers, not of bytes: on a loaded
// machine a fixed amount may all have gone before the last failing probe
// was declared lost. The cap only ends a transfer whose probes never
// settle.
constexpr std::size_t kAfter = std::size_t{8} << 20;
constexpr std::size_t kCap = std::size_t{1} << 30;

// The loopback device's MTU as the kernel gives it for a socket connected
// to 127.0.0.1; 0 when it does not say.
int loopback_mtu() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                     ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  return known ? mtu : 0;
}

// What one endpoint's receiving socket saw of the peer's datagrams.
struct Seen {
  std::size_t largest = 0;  // of those let through
  std::size_t dropped = 0;  // larger than the path carries
};

// The path carries datagrams of up to `limit` bytes: larger ones are lost
// at the receiving socket.
std::function<bool(std::size_t)> path_of(std::size_t limit, const std::shared_ptr<Seen>& seen) {
  return [limit, seen](std::size_t len) {
    if (len > limit) {
      ++seen->dropped;
      return true;
    }
    seen->largest = std::max(seen->largest, len);
    return false;
  };
}

struct Case {
  const char* name;
  // The largest datagram the path carries.
  std::size_t limit;
  // The largest datagram that passed is above this: a probe's size.
  std::size_t above;
  // Sizes a probe tries that the path does not carry, each tried three
  // times: the loopback device's, then 1,452, 1,406 and 1,232 bytes.
  std::size_t failing;
};

class DatagramSizeTest : public PairFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(DatagramSizeTest, DatagramsGrowOnlyToSizesThatPassed) {
  if (loopback_mtu() <= 1500) GTEST_SKIP() << "the loopback device carries no large datagrams";
  const Case& c = GetParam();
  auto seen_server = std::make_shared<Seen>();
  auto seen_client = std::make_shared<Seen>();
  detail::EndpointAccess::set_receive_loss_by_size(*server, path_of(c.limit, seen_server));
  detail::EndpointAccess::set_receive_loss_by_size(*client, path_of(c.limit, seen_client));
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [dialled, accepted] = *p;
    std::optional<std::size_t> settled_at;
    co_await move_whole(dialled, accepted, kCap, [&](std::size_t put) {
      if (!settled_at && detail::EndpointAccess::probing_settled(dialled) &&
          detail::EndpointAccess::probing_settled(accepted))
        settled_at = put;
      return settled_at && put - *settled_at >= kAfter;
    });
    EXPECT_TRUE(settled_at.has_value())
        << "the probes had not settled after " << (kCap >> 20) << " MiB";
    dialled.close(0, {});
  });
  // Each side probes the path towards the other; only probes were ever
  // larger than the path carries, each size that failed three times.
  for (const Seen* seen : {seen_server.get(), seen_client.get()}) {
    EXPECT_GT(seen->largest, c.above);
    EXPECT_LE(seen->largest, c.limit);
    EXPECT_LE(seen->dropped, 3 * c.failing);
    if (c.failing > 0) {
      EXPECT_GT(seen->dropped, 0u) << "no probe tried a size the path lacks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DatagramSizeTest,
    ::testing::Values(Case{"loopback", std::numeric_limits<std::size_t>::max(),
                           detail::kMaxUdpPayload, 0},
                      Case{"ethernet", detail::kMaxUdpPayload, 1406, 1},
                      Case{"tunnel", 1300, 1200, 3},
                      // Nothing larger than every path carries passes: the smallest size.
                      Case{"minimum", detail::kMinUdpPayload, 1000, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace datagram_size
}  // namespace qor_quic::testing
