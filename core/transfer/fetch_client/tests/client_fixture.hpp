#pragma once
// The fetch client against a computer on 127.0.0.1: the real fetch service
// (the service's harness), or a scripted server that answers one request
// stream with raw bytes, to show what the client does with bad answers.
// QUIC moves in real time; every wait of the client runs on the harness's
// ManualClock.

#include "fetch_fixture.hpp"
#include "qor/async/task.hpp"
#include "qor/transfer/fetch_client/fetch_client.hpp"

namespace fetch_client_test {

using namespace fetch_test;
namespace fc = qor_transfer::fetch_client;
using fc::FetchError;

inline std::string bytes_of(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::vector<std::uint8_t> frame_of(const Map& m) {
  return qor_net::frame::encode_frame(m).value();
}

// What the scripted server does with one request stream.
struct Script {
  Script(std::vector<std::uint8_t> b = {}, bool f = true, std::optional<std::uint64_t> r = {},
         bool h = false)
      : bytes(std::move(b)), finish(f), reset(r), hold(h) {}

  std::vector<std::uint8_t> bytes;     // written after the request was read
  bool finish = true;                  // then the stream is finished
  std::optional<std::uint64_t> reset;  // or reset with this code
  bool hold = false;                   // kept open until the client stops it
};

// What it saw.
struct Seen {
  std::optional<Map> request;
  std::optional<std::uint64_t> stopped;  // the client's stop code
  int requests = 0;
};

class ClientTest : public FetchTest {
 protected:
  std::shared_ptr<fc::Live> live_of(qor_quic::Connection conn, bool range = true,
                                    bool relayed = false) {
    return std::make_shared<fc::Live>(std::move(conn), range, relayed, clock->monotonic());
  }

  // Answers the next request stream on the computer's connection.
  qa::JoinHandle<void> scripted(Script script, std::shared_ptr<Seen> seen) {
    auto conn = *server_conn;
    return qa::spawn(
        ioc.get_executor(),
        [](qor_quic::Connection c, Script s, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return;
          auto req = co_await qor_net::frame::read_frame(bi->recv, qor_net::frame::max_frame);
          if (req && *req) seen->request = **req;
          ++seen->requests;
          if (!s.bytes.empty()) (void)co_await bi->send.write_all(s.bytes);
          if (s.reset) {
            (void)bi->send.reset(*s.reset);
          } else if (s.finish) {
            (void)bi->send.finish();
          }
          if (s.hold) {
            auto st = co_await bi->send.stopped();
            if (st && *st) seen->stopped = **st;
          }
        }(conn, std::move(script), std::move(seen)));
  }

  fc::Client client{clock, fc::DirectLimits{}};
};

}  // namespace fetch_client_test
