#pragma once
// This device's link to one relay server (platform/relay/PROTOCOL.md): the
// TLS connection, the proof of its key, pings, and packets to and from
// peers by key. It keeps trying while it runs: after 1, 2, 4 … 30 s on the
// clock when the link failed, after a minute when the relay refused it.
// Every status change goes to `Hooks::status`.
//
// The link runs as one task on its own strand; `send` and `stop` may be
// called from any thread, and the hooks are called on that strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "qor/async/notify.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/relay.hpp"
#include "qor/quic/types.hpp"
#include "qor/relay/frames.hpp"
#include "qor/relay/tls.hpp"

namespace qor_quic::detail {

struct RelayLinkTimes {
  // Resolving, TCP, TLS and the relay's answer to the proof, together.
  std::chrono::milliseconds attempt_limit{10'000};
  std::chrono::milliseconds ping_every{15'000};
  std::chrono::milliseconds first_retry{1'000};
  std::chrono::milliseconds last_retry{30'000};
  std::chrono::milliseconds after_refusal{60'000};
};

// What may wait toward the relay; more is dropped (QUIC sends it again).
inline constexpr std::size_t kRelayLinkQueueBytes = 1 << 20;

// A packet a peer sent through the relay.
struct RelayedPacket {
  DeviceId from;
  std::vector<std::uint8_t> bytes;
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  struct Hooks {
    std::function<void(const RelayStatus&)> status;
    // The packets of one read from the relay, in order: handed on together,
    // so that their receiver answers them in one go.
    std::function<void(std::vector<RelayedPacket> packets)> packets;
    // The relay has no link of the peer a packet was for.
    std::function<void(const DeviceId& peer)> peer_not_here;
  };

  // Reads what the relay's certificate is checked against; run on the
  // blocking pool (the system's store is read from disk).
  using TrustLoader = std::function<
      std::expected<std::shared_ptr<const qor_relay::ClientTrust>, qor_relay::TlsError>()>;

  static std::shared_ptr<RelayLink> start(boost::asio::any_io_executor ex, RelayUrl url,
                                          SecretKey secret,
                                          std::shared_ptr<const qor_relay::ClientTrust> trust,
                                          qor_clock::SharedClock clock, Hooks hooks,
                                          RelayLinkTimes times = {});
  // As above, the trust loaded by the first attempt; a failure to load it
  // fails that attempt, and the next one tries again.
  static std::shared_ptr<RelayLink> start(boost::asio::any_io_executor ex, RelayUrl url,
                                          SecretKey secret, TrustLoader load_trust,
                                          qor_clock::SharedClock clock, Hooks hooks,
                                          RelayLinkTimes times = {});

  const RelayUrl& url() const { return url_; }
  // Pongs the relay sent back, over the link's life (diagnostics).
  std::uint64_t pongs() const { return pongs_; }
  // Queues one packet (1 to 1,452 bytes) for `peer`; false when the link is
  // not up, the packet does not fit a frame, or the queue is full.
  bool send(const DeviceId& peer, std::span<const std::uint8_t> packet);
  // Queues `packets`, cut every `segment` bytes (the last may be shorter),
  // as packets for `peer` under one taking of the queue's lock; false when
  // any of them was not queued.
  bool send_segments(const DeviceId& peer, std::span<const std::uint8_t> packets,
                     std::size_t segment);
  // Ends the link; no hook is called once it has returned. The running
  // link keeps itself alive until then, so its owner must call it. It waits
  // for a hook that is running: not to be called holding a lock a hook takes.
  void stop();

 private:
  RelayLink(RelayUrl url, SecretKey secret, std::shared_ptr<const qor_relay::ClientTrust> trust,
            TrustLoader load_trust, qor_clock::SharedClock clock, Hooks hooks,
            RelayLinkTimes times);
  boost::asio::awaitable<void> run();
  struct Outcome;
  boost::asio::awaitable<Outcome> attempt();
  struct Joined;
  boost::asio::awaitable<std::expected<Joined, Outcome>> join_relay();
  boost::asio::awaitable<std::string> serve(qor_relay::TlsStream& stream,
                                            qor_relay::FrameReader& reader);
  boost::asio::awaitable<std::string> read_loop(qor_relay::TlsStream& stream,
                                                qor_relay::FrameReader& reader);
  boost::asio::awaitable<std::string> write_loop(qor_relay::TlsStream& stream);
  boost::asio::awaitable<std::string> ping_loop();
  bool enqueue(const qor_relay::Frame& frame, bool within_cap);
  // Appends what `write` writes at the end of the queue (a frame of
  // `size` bytes), the queue's lock held; false when the link is down, the
  // frame does not fit under the cap, or `write` gives false.
  template <typename Write>
  bool enqueue_with(std::size_t size, bool within_cap, Write write);
  void report(RelayStatus status);

  RelayUrl url_;
  SecretKey secret_;
  // Null until `load_trust_` gave it (the link's strand only).
  std::shared_ptr<const qor_relay::ClientTrust> trust_;
  TrustLoader load_trust_;
  qor_clock::SharedClock clock_;
  RelayLinkTimes times_;

  // The hooks, cleared by `stop` under the lock so that none runs after it.
  std::mutex hooks_mu_;
  Hooks hooks_;

  std::mutex mu_;
  bool up_ = false;
  // The bytes of the frames waiting for the writer, one after another.
  std::vector<std::uint8_t> queue_;
  qor_async::Notify wake_;
  qor_async::Notify stop_;
  std::atomic<bool> stopped_{false};
  // Pings sent since the last pong (the link's strand only).
  int unanswered_ = 0;
  std::uint64_t pings_ = 0;
  std::atomic<std::uint64_t> pongs_{0};
};

}  // namespace qor_quic::detail
