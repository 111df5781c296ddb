#pragma once
// The relay server's core: TLS links that prove a device key, and packets
// handed from one link to another by key. The program `qor-relay` wraps it
// with its options, signals and log.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "qor/clock/clock.hpp"
#include "qor/relay/frames.hpp"
#include "qor/relay/tls.hpp"

namespace qor_relay {

struct ServerLimits {
  std::size_t clients = 10'000;
  std::size_t unproven = 256;
  std::chrono::milliseconds prove_within{10'000};
  // What may wait toward one client; more is dropped and counted.
  std::size_t queue_bytes = 1 << 20;
  // Packet bytes a client may send each second, a second's worth at once;
  // more are dropped and counted. 0: no cap.
  std::uint64_t rate_cap = 0;
};

// What the server tells its log: one line per admission, refusal and end.
struct LinkEvent {
  enum class Kind { admitted, refused, ended } kind;
  std::optional<PublicKey> key;
  std::string remote;
  std::string reason;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t dropped = 0;
};

struct ServerCounts {
  std::size_t links = 0;
  std::size_t unproven = 0;
  std::uint64_t packets = 0;
  std::uint64_t dropped = 0;
  std::uint64_t refused = 0;
  // The most bytes that ever waited toward one client (at most the limit).
  std::size_t queue_peak = 0;
};

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  using Log = std::function<void(const LinkEvent&)>;

  static std::shared_ptr<RelayServer> make(std::shared_ptr<const ServerIdentity> identity,
                                           qor_clock::SharedClock clock, ServerLimits limits,
                                           Log log);

  // The keys allowed in; none set lets every key in. Links of keys no
  // longer allowed are ended. Like `stop`, called on the server's executor:
  // both end links, whose state lives there.
  void set_allowed(std::optional<std::set<PublicKey>> keys);

  // Accepts on `acceptor` until it is closed or `stop` is called.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor);
  // Ends every link and the accept loop.
  void stop();

  ServerCounts counts() const;

  struct Link;

 private:
  RelayServer(std::shared_ptr<const ServerIdentity> identity, qor_clock::SharedClock clock,
              ServerLimits limits, Log log);
  boost::asio::awaitable<void> run_link(boost::asio::ip::tcp::socket socket);
  bool allowed(const PublicKey& key) const;
  // Counts a client's packet and queues it, from `from`, toward the link
  // of `to` (dropped and counted when it does not fit); false when `to`
  // has no link.
  bool forward(const PublicKey& from, const PublicKey& to, std::span<const std::uint8_t> packet);
  // Queues a frame toward `link`, counting it in the total when dropped.
  void queue_to(Link& link, const Frame& frame);
  // Keeps the queue peak up to date after a frame went into `link`'s queue.
  void note_queued(const Link& link);
  void count_drop();

  std::shared_ptr<const ServerIdentity> identity_;
  qor_clock::SharedClock clock_;
  ServerLimits limits_;
  Log log_;
  mutable std::mutex mu_;
  std::map<PublicKey, std::shared_ptr<Link>> links_;
  std::optional<std::set<PublicKey>> allowed_;
  std::size_t unproven_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t refused_ = 0;
  std::atomic<std::size_t> queue_peak_{0};
  std::atomic<bool> stopping_{false};
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
};

}  // namespace qor_relay
