/*
 * Keeps one relay connection going: `run` repeats `attempt` until `stop`, and picks each pause
 * from how the last attempt ended. An attempt joins the relay under a time limit, then serves the
 * connection with a read, a write and a ping loop until one of them gives a reason to end. Senders
 * on any thread append encoded frames to a shared queue under `mu_`, which takes them only while
 * the link is up, and the write loop empties it. What arrives goes out through the hooks, which
 * run under `hooks_mu_` so that `stop` can shut them off.
 */
#include "relay_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/relay/proof.hpp"

namespace qor_quic::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How an attempt ended, from which `run` picks the next wait: `failed` before the relay accepted,
// `refused` by its answer, `ended` after having been up. `refusal` is set only for a refusal.
struct RelayLink::Outcome {
  enum class Kind { failed, refused, ended } kind = Kind::failed;
  std::string failure;
  std::optional<std::string> refusal;
};

// The reader travels with the stream because the read that brought the relay's acceptance may also
// have brought later frames, which it still holds.
struct RelayLink::Joined {
  std::unique_ptr<qor_relay::TlsStream> stream;
  qor_relay::FrameReader reader;
};

namespace {

// The host as a resolver and a certificate check take it: an IPv6
// address without its brackets.
std::string bare_host(const RelayUrl& url) {
  const auto& h = url.host();
  // "[::1]" becomes "::1". The size check also keeps `front` and `back` off an empty string.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// `run` uses a bare `this`; holding `self` in this coroutine's frame keeps the link alive until
// `run` returns.
asio::awaitable<void> keep_running([[maybe_unused]] std::shared_ptr<RelayLink> self,
                                   asio::awaitable<void> body) {
  co_await std::move(body);
}

}  // namespace

std::shared_ptr<RelayLink> RelayLink::start(asio::any_io_executor ex, RelayUrl url,
                                            SecretKey secret,
                                            std::shared_ptr<const qor_relay::ClientTrust> trust,
                                            qor_clock::SharedClock clock, Hooks hooks,
                                            RelayLinkTimes times) {
  // `trust` must not be null here: `join_relay` would then call the empty loader. Plain `new` is
  // used because `make_shared` cannot reach the private constructor.
  std::shared_ptr<RelayLink> link(new RelayLink(std::move(url), secret, std::move(trust), {},
                                                std::move(clock), std::move(hooks), times));
  qor_async::spawn(ex, keep_running(link, link->run())).detach();
  return link;
}

std::shared_ptr<RelayLink> RelayLink::start(asio::any_io_executor ex, RelayUrl url,
                                            SecretKey secret, TrustLoader load_trust,
                                            qor_clock::SharedClock clock, Hooks hooks,
                                            RelayLinkTimes times) {
  std::shared_ptr<RelayLink> link(new RelayLink(std::move(url), secret, nullptr,
                                                std::move(load_trust), std::move(clock),
                                                std::move(hooks), times));
  // The task is detached, so only `stop` ends it. Hooks may run before the caller has the returned
  // pointer.
  qor_async::spawn(ex, keep_running(link, link->run())).detach();
  return link;
}

RelayLink::RelayLink(RelayUrl url, SecretKey secret,
                     std::shared_ptr<const qor_relay::ClientTrust> trust, TrustLoader load_trust,
                     qor_clock::SharedClock clock, Hooks hooks, RelayLinkTimes times)
    : url_(std::move(url)),
      secret_(secret),
      trust_(std::move(trust)),
      load_trust_(std::move(load_trust)),
      clock_(std::move(clock)),
      times_(times),
      hooks_(std::move(hooks)) {}

// Not to be called from inside a hook: the hook runs with `hooks_mu_` held, and taking it again
// would deadlock. The flag ends the loop in `run` at its next check, and the notice breaks off an
// attempt or a pause.
void RelayLink::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(hooks_mu_);
    hooks_ = {};
  }
  stop_.notify_one();
}

void RelayLink::report(RelayStatus status) {
  // The lock is held through the call, which is what makes `stop` wait for a running hook.
  std::lock_guard lock(hooks_mu_);
  if (hooks_.status) hooks_.status(status);
}

template <typename Write>
bool RelayLink::enqueue_with(std::size_t size, bool within_cap, Write write) {
  {
    std::lock_guard lock(mu_);
    if (!up_) return false;
    // Pings and pongs are queued with `within_cap` false, so a queue full of packets cannot keep
    // them out and make a live link look dead.
    if (within_cap && queue_.size() + size > kRelayLinkQueueBytes) return false;
    if (!write(queue_)) return false;
  }
  // Woken after the lock is released, so the writer does not wake only to wait for it.
  wake_.notify_one();
  return true;
}

bool RelayLink::send(const DeviceId& peer, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > qor_relay::kMaxPacket) return false;
  // Written into the queue as a frame at once: one copy of the packet on
  // this side of TLS.
  return enqueue_with(qor_relay::kHeaderSize + peer.bytes.size() + packet.size(), true,
                      [&](std::vector<std::uint8_t>& queue) {
                        return qor_relay::append_packet(queue, peer.bytes, packet);
                      });
}

bool RelayLink::send_segments(const DeviceId& peer, std::span<const std::uint8_t> packets,
                              std::size_t segment) {
  if (segment == 0) return false;
  bool all = true;
  bool any = false;
  {
    std::lock_guard lock(mu_);
    // Nothing is queued while the link is down, so no old packets wait for the next connection.
    if (!up_) return false;
    for (std::size_t off = 0; off < packets.size(); off += segment) {
      const auto packet = packets.subspan(off, std::min(segment, packets.size() - off));
      if (packet.size() > qor_relay::kMaxPacket ||
          queue_.size() + qor_relay::kHeaderSize + peer.bytes.size() + packet.size() >
              kRelayLinkQueueBytes ||
          !qor_relay::append_packet(queue_, peer.bytes, packet)) {
        // Goes on rather than stopping, as a shorter last packet may still fit: with room for 1900
        // bytes of payload and the frame headers, segments of 1200, 1200 and 600 lose only the
        // second.
        all = false;
        continue;
      }
      any = true;
    }
  }
  if (any) wake_.notify_one();
  return all;
}

bool RelayLink::enqueue(const qor_relay::Frame& frame, bool within_cap) {
  // Encoded before the queue's lock is taken, so other senders wait only for the copy.
  auto bytes = qor_relay::encode(frame);
  if (!bytes) return false;
  return enqueue_with(bytes->size(), within_cap, [&](std::vector<std::uint8_t>& queue) {
    queue.insert(queue.end(), bytes->begin(), bytes->end());
    return true;
  });
}

asio::awaitable<void> RelayLink::run() {
  // Reported only once. Between later attempts the status stays `disconnected`, with its reason,
  // until a connection is up.
  report({url_, RelayStatus::State::connecting, {}, {}});
  auto retry = times_.first_retry;
  while (!stopped_) {
    auto r = co_await qor_async::select(attempt(), stop_.notified());
    if (r.index() == 1) co_return;
    const Outcome outcome = std::get<0>(std::move(r));
    // Taken before `retry` is doubled, so by default failures in a row wait 1, 2, 4, 8, 16 and
    // then 30 seconds, the doubled 32 being cut to the limit.
    std::chrono::milliseconds wait = retry;
    switch (outcome.kind) {
      case Outcome::Kind::refused:
        wait = times_.after_refusal;
        // The relay did answer, so failures after a refusal start again from the shortest wait.
        retry = times_.first_retry;
        break;
      case Outcome::Kind::ended:
        // It was up: the next try comes soon, then they slow down again.
        wait = times_.first_retry;
        retry = std::min(times_.first_retry * 2, times_.last_retry);
        break;
      case Outcome::Kind::failed: retry = std::min(retry * 2, times_.last_retry); break;
    }
    report({url_, RelayStatus::State::disconnected, outcome.failure, outcome.refusal});
    auto s = co_await qor_async::select(qor_async::sleep(clock_, wait), stop_.notified());
    if (s.index() == 1) co_return;
  }
}

asio::awaitable<RelayLink::Outcome> RelayLink::attempt() {
  // The limit covers joining only; a connection that is up may last as long as it likes.
  auto joined = co_await qor_async::timeout(clock_, times_.attempt_limit, join_relay());
  if (!joined) co_return Outcome{Outcome::Kind::failed, "the relay did not answer in time", {}};
  if (!*joined) co_return std::move(joined->error());
  Joined j = std::move(**joined);
  // `serve` works by reference on the stream and reader in `j`, which lives in this frame until
  // `serve` is done.
  std::string why = co_await serve(*j.stream, j.reader);
  j.stream->close();
  co_return Outcome{Outcome::Kind::ended, std::move(why), {}};
}

asio::awaitable<std::expected<RelayLink::Joined, RelayLink::Outcome>> RelayLink::join_relay() {
  auto failed = [](std::string text) {
    return std::unexpected(Outcome{Outcome::Kind::failed, std::move(text), {}});
  };
  const auto ex = co_await asio::this_coro::executor;
  if (!trust_) {
    // Loading may read from disk, so it runs off the strand. The outer result says whether the
    // blocking call finished, the inner one whether the load worked. Once set, `trust_` serves all
    // later attempts.
    auto loaded = co_await qor_async::run_blocking(load_trust_);
    if (!loaded) co_return failed("the relay's certificate cannot be checked: the read stopped");
    if (!*loaded)
      co_return failed("the relay's certificate cannot be checked: " + loaded->error().message);
    trust_ = std::move(**loaded);
  }
  const std::string host = bare_host(url_);
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  const auto found = co_await resolver.async_resolve(host, std::to_string(url_.port()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(fmt::format("the relay's name did not resolve: {}", ec.message()));
  tcp::socket socket(ex);
  // Tries the resolved addresses in turn; `ec` is set only if none of them connects.
  co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(fmt::format("the relay could not be reached: {}", ec.message()));
  // QUIC packets wait for no more: the kernel must not hold them back to
  // fill a segment.
  socket.set_option(tcp::no_delay(true), ec);
  auto stream = co_await qor_relay::TlsStream::connect(std::move(socket), trust_, host);
  if (!stream) co_return failed(stream.error().message);
  const auto exporter = (*stream)->exporter();
  if (!exporter) co_return failed(exporter.error().message);
  // The proof needs a value from this TLS session, so it can be made only after the handshake and
  // is made anew for each connection.
  const auto proof = qor_relay::encode(qor_relay::make_proof(secret_, *exporter));
  if (!proof || !co_await (*stream)->write_all(*proof))
    co_return failed("the link to the relay failed before the proof went");

  Joined joined{std::move(*stream), {}};
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    // The reader is asked before the socket, as one read may bring several frames or part of one.
    // An empty result means more bytes are needed.
    auto next = joined.reader.next();
    if (!next) co_return failed("the relay sent a bad frame: " + next.error().message);
    if (*next) {
      // The loop stops at the acceptance, leaving frames behind it in the reader for `read_loop`.
      if (std::holds_alternative<qor_relay::Accepted>(**next)) co_return std::move(joined);
      if (const auto* refused = std::get_if<qor_relay::Refused>(&**next)) {
        co_return std::unexpected(Outcome{
            Outcome::Kind::refused,
            refused->text.empty() ? std::string("the relay refused this device") : refused->text,
            refused->reason});
      }
      co_return failed("the relay answered the proof out of turn");
    }
    auto n = co_await joined.stream->read_some(buf);
    if (!n) co_return failed(n.error().message);
    // A read of zero bytes is the end of the stream, not a reason to try again.
    if (*n == 0) co_return failed("the relay closed the link before it answered");
    joined.reader.feed(std::span(buf.data(), *n));
  }
}

asio::awaitable<std::string> RelayLink::serve(qor_relay::TlsStream& stream,
                                              qor_relay::FrameReader& reader) {
  {
    std::lock_guard lock(mu_);
    // Set before `connected` is reported, so that a watcher who sends on that news is not turned
    // away.
    up_ = true;
  }
  // Pings left unanswered on the last connection must not count against this one.
  unanswered_ = 0;
  report({url_, RelayStatus::State::connected, {}, {}});
  // The three loops run side by side, and the first to return ends the connection with its reason.
  auto r = co_await qor_async::select(read_loop(stream, reader), write_loop(stream), ping_loop());
  {
    std::lock_guard lock(mu_);
    // Closed and emptied under one lock, so no sender can slip in a frame that would go out on the
    // next connection.
    up_ = false;
    queue_.clear();
  }
  co_return std::visit([](std::string& why) { return std::move(why); }, r);
}

asio::awaitable<std::string> RelayLink::read_loop(qor_relay::TlsStream& stream,
                                                  qor_relay::FrameReader& reader) {
  std::vector<std::uint8_t> buf(16 * 1024);
  std::vector<RelayedPacket> batch;
  // Called before any other kind of frame is handled, before a read and before leaving on a bad
  // frame, so packets keep their place in the order and none waits for more data.
  auto hand_on = [&] {
    if (batch.empty()) return;
    std::lock_guard lock(hooks_mu_);
    if (hooks_.packets) hooks_.packets(std::move(batch));
    // A moved-from vector has no promised content, and without a hook nothing was moved, so it is
    // cleared either way.
    batch.clear();
  };
  for (;;) {
    auto next = reader.next();
    if (!next) {
      hand_on();
      co_return "the relay sent a bad frame: " + next.error().message;
    }
    if (*next) {
      auto& frame = **next;
      if (auto* packet = std::get_if<qor_relay::Packet>(&frame)) {
        batch.push_back({DeviceId{packet->peer}, std::move(packet->bytes)});
        continue;
      }
      hand_on();
      if (const auto* gone = std::get_if<qor_relay::PeerNotHere>(&frame)) {
        std::lock_guard lock(hooks_mu_);
        if (hooks_.peer_not_here) hooks_.peer_not_here(DeviceId{gone->peer});
      } else if (const auto* ping = std::get_if<qor_relay::Ping>(&frame)) {
        (void)enqueue(qor_relay::Pong{ping->token}, false);
      } else if (std::holds_alternative<qor_relay::Pong>(frame)) {
        // Any pong clears the count; its token is not compared with the pings sent.
        unanswered_ = 0;
        ++pongs_;
      } else {
        co_return std::string("the relay sent a frame out of turn");
      }
      continue;
    }
    hand_on();
    auto n = co_await stream.read_some(buf);
    if (!n) co_return "the link to the relay failed: " + n.error().message;
    if (*n == 0) co_return std::string("the relay closed the link");
    reader.feed(std::span(buf.data(), *n));
  }
}

asio::awaitable<std::string> RelayLink::write_loop(qor_relay::TlsStream& stream) {
  // The queue and this buffer trade places for each write and keep their
  // room: a batch made afresh each time grew and gave back the allocator's
  // heap top, which costs more in the kernel than the copy into it.
  std::vector<std::uint8_t> bytes;
  for (;;) {
    // All that waits goes in one write (the queue's cap bounds it): a TLS
    // record and a system call per frame would cost more than the packets
    // themselves.
    bytes.clear();
    {
      std::lock_guard lock(mu_);
      // Only the swap happens under the lock, so senders can fill the other buffer while a slow
      // write is under way.
      bytes.swap(queue_);
    }
    if (bytes.empty()) {
      // A wake only means to look again: the loop goes back to the queue rather than trusting that
      // something is there.
      co_await wake_.notified();
      continue;
    }
    if (auto w = co_await stream.write_all(bytes); !w)
      co_return "the link to the relay failed: " + w.error().message;
  }
}

asio::awaitable<std::string> RelayLink::ping_loop() {
  for (;;) {
    co_await qor_async::sleep(clock_, times_.ping_every);
    // With the default 15 seconds and no pongs, pings go at 15 and 30 seconds and the link is
    // given up at 45.
    if (unanswered_ >= 2) co_return std::string("the relay stopped answering");
    ++unanswered_;
    qor_relay::Ping ping;
    // Counts over the link's whole life, so a new connection does not start again with old tokens.
    const std::uint64_t n = ++pings_;
    // Writes the count big-endian: 258 ends in the bytes 1 and 2. The shift stays valid only for a
    // token of at most eight bytes.
    for (std::size_t i = 0; i < ping.token.size(); ++i)
      ping.token[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    (void)enqueue(ping, false);
  }
}

}  // namespace qor_quic::detail
