#pragma once
// A relay client of our own TLS link for tests: it joins with a proof (or
// a fault in its place) and reads and sends frames.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qor/record/formats/ids.hpp"
#include "qor/relay/frames.hpp"
#include "qor/relay/proof.hpp"
#include "qor/relay/tls.hpp"

namespace qor_relay::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Client {
  std::unique_ptr<TlsStream> stream;
  FrameReader reader;
  PublicKey key{};
};

inline Seed seed_of(std::uint8_t n) {
  Seed s{};
  s.fill(n);
  return s;
}

// What a client sends first.
enum class First { proof, bad_proof, nothing, ping };

// The device ID of the client made from `seed_of(n)`.
inline std::string device_id(std::uint8_t n) {
  return qor_record::ids::DeviceId{make_proof(seed_of(n), {}).key}.text();
}

inline asio::awaitable<std::expected<Client, std::string>> join(
    std::uint16_t port, std::shared_ptr<const ClientTrust> trust, Seed seed, First first) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  auto stream = co_await TlsStream::connect(std::move(socket), trust, "127.0.0.1");
  if (!stream) co_return std::unexpected(stream.error().message);
  Client c;
  c.stream = std::move(*stream);
  auto exporter = c.stream->exporter();
  if (!exporter) co_return std::unexpected(exporter.error().message);
  if (first == First::bad_proof) (*exporter)[0] ^= 1;  // signed for another session
  const Proof proof = make_proof(seed, *exporter);
  c.key = proof.key;
  if (first == First::nothing) co_return c;
  const Frame frame = first == First::ping ? Frame(Ping{}) : Frame(proof);
  if (!co_await c.stream->write_all(*encode(frame))) co_return std::unexpected("nothing sent");
  co_return c;
}

inline asio::awaitable<std::optional<Frame>> next_frame(Client* c) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto f = c->reader.next();
    if (!f) co_return std::nullopt;
    if (*f) co_return std::move(**f);
    auto n = co_await c->stream->read_some(buf);
    if (!n || *n == 0) co_return std::nullopt;
    c->reader.feed(std::span(buf.data(), *n));
  }
}

inline asio::awaitable<bool> send(Client* c, Frame f) {
  co_return (co_await c->stream->write_all(*encode(f))).has_value();
}

}  // namespace qor_relay::test
