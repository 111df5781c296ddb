// Whatever anyone on the network sends to a device's QUIC port, fed through
// the endpoint's dispatch into ngtcp2 exactly as the socket's receive path
// hands it over, replies and all. The input is a run of datagrams, each a
// 2-byte big-endian length and its bytes; a tail too short for its length is
// one more datagram. A loop takes every incoming connection and drops it, as
// a node refusing a stranger does, so the accept backlog never fills and the
// handshake state of abandoned connections is torn down between inputs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "endpoint_access.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/quic/quic.hpp"

namespace {

namespace asio = boost::asio;
using namespace qor_quic;

struct Harness {
  asio::io_context ioc;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::optional<Endpoint> endpoint;

  Harness() {
    EndpointConfig c;
    for (std::size_t i = 0; i < c.secret_key.size(); ++i)
      c.secret_key[i] = static_cast<std::uint8_t>(7 * i + 1);
    c.alpns = {"qor/backup/1", "qor/record/1"};
    c.ipv4 = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    c.clock = clock;
    auto e = Endpoint::bind(ioc.get_executor(), std::move(c));
    if (!e) std::abort();
    endpoint.emplace(std::move(*e));
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          while (auto incoming = co_await endpoint->accept()) {
          }
        },
        asio::detached);
    ioc.poll();
  }
};

std::vector<std::vector<std::uint8_t>> split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at < size && out.size() < 16) {
    if (size - at < 2) {
      out.emplace_back(data + at, data + size);
      break;
    }
    std::size_t len = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    std::size_t take = std::min(len, size - at);
    out.emplace_back(data + at, data + at + take);
    at += take;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  // A sender port per input, so that inputs do not share a connection path.
  static std::uint16_t port = 20000;
  port = static_cast<std::uint16_t>(port == 60000 ? 20000 : port + 1);
  SocketAddr from(asio::ip::make_address("127.0.0.1"), port);
  auto datagrams = split(data, size);
  detail::EndpointAccess::feed(*h->endpoint, from, datagrams);
  for (int i = 0; i < 8 && h->ioc.poll() > 0; ++i) {
  }
  return 0;
}
