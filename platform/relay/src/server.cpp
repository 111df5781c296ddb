#include "qor/relay/server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qor/async/notify.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/relay/proof.hpp"

namespace qor_relay {

namespace asio = boost::asio;

struct RelayServer::Link {
  PublicKey key{};
  std::string remote;
  std::unique_ptr<TlsStream> stream;
  // The bytes of the frames waiting for the writer, one after another: a
  // packet is written here once, straight from the sender's read.
  std::vector<std::uint8_t> queue;
  std::size_t queued = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t dropped = 0;
  qor_async::Notify wake;
  // Packet bytes the client may still send now under the rate cap, and
  // when that was last topped up.
  std::uint64_t allowance = 0;
  qor_clock::MonoTime topped_up;
  bool ended = false;
  std::string end_reason;

  // Never waits: what does not fit is dropped and counted.
  bool enqueue(std::span<const std::uint8_t> bytes, std::size_t limit) {
    if (!room_for(bytes.size(), limit)) return false;
    queue.insert(queue.end(), bytes.begin(), bytes.end());
    queued = queue.size();
    wake.notify_one();
    return true;
  }
  // A packet frame from `from`, as above.
  bool enqueue_packet(const PublicKey& from, std::span<const std::uint8_t> packet,
                      std::size_t limit) {
    if (!room_for(kHeaderSize + from.size() + packet.size(), limit)) return false;
    if (!append_packet(queue, from, packet)) return false;
    queued = queue.size();
    wake.notify_one();
    return true;
  }
  bool room_for(std::size_t bytes, std::size_t limit) {
    if (ended) return false;
    if (queued + bytes > limit) {
      ++dropped;
      return false;
    }
    return true;
  }
  // Takes `bytes` from the allowance, topped up at `cap` a second up to a
  // second's worth; false (and nothing taken) when they are not there.
  bool within_rate(std::size_t bytes, std::uint64_t cap, qor_clock::MonoTime now) {
    const auto since = std::min<std::chrono::nanoseconds>(now.saturating_since(topped_up),
                                                          std::chrono::seconds(1));
    const auto more =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(cap) *
                                   static_cast<std::uint64_t>(since.count()) / 1'000'000'000u);
    if (more > 0) {
      allowance = std::min(cap, allowance + more);
      topped_up = now;
    }
    if (bytes > allowance) return false;
    allowance -= bytes;
    return true;
  }
  void end(std::string reason) {
    if (ended) return;
    ended = true;
    end_reason = std::move(reason);
    wake.notify_one();
    if (stream) stream->close();
  }
};

namespace {

std::string remote_of(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::vector<std::uint8_t> bytes_of(const Frame& frame) {
  auto encoded = encode(frame);
  return encoded ? std::move(*encoded) : std::vector<std::uint8_t>{};
}

// The first frame, within the limit; anything but a proof is no proof.
asio::awaitable<std::optional<Proof>> read_proof(TlsStream& stream, FrameReader& reader) {
  std::vector<std::uint8_t> buf(512);
  for (;;) {
    auto next = reader.next();
    if (!next) co_return std::nullopt;
    if (*next) {
      if (const auto* proof = std::get_if<Proof>(&**next)) co_return *proof;
      co_return std::nullopt;
    }
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return std::nullopt;
    reader.feed(std::span(buf.data(), *n));
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<RelayServer::Link> link) {
  // The queue and this buffer trade places for each write and keep their
  // room: a batch made afresh each time grew and gave back the allocator's
  // heap top, and the kernel's work on that cost the relay more than the
  // packets themselves.
  std::vector<std::uint8_t> bytes;
  for (;;) {
    while (link->queue.empty() && !link->ended) co_await link->wake.notified();
    if (link->ended) co_return;
    // All that waits goes in one write (the queue's bound bounds it): a TLS
    // record and a system call per frame would cost more than the packets
    // themselves.
    bytes.clear();
    bytes.swap(link->queue);
    link->queued = 0;
    if (!co_await link->stream->write_all(bytes)) {
      link->end("the connection failed");
      co_return;
    }
    link->bytes_out += bytes.size();
  }
}

}  // namespace

std::shared_ptr<RelayServer> RelayServer::make(std::shared_ptr<const ServerIdentity> identity,
                                               qor_clock::SharedClock clock, ServerLimits limits,
                                               Log log) {
  return std::shared_ptr<RelayServer>(
      new RelayServer(std::move(identity), std::move(clock), limits, std::move(log)));
}

RelayServer::RelayServer(std::shared_ptr<const ServerIdentity> identity,
                         qor_clock::SharedClock clock, ServerLimits limits, Log log)
    : identity_(std::move(identity)),
      clock_(std::move(clock)),
      limits_(limits),
      log_(std::move(log)) {}

void RelayServer::set_allowed(std::optional<std::set<PublicKey>> keys) {
  std::vector<std::shared_ptr<Link>> gone;
  {
    std::lock_guard lock(mu_);
    allowed_ = std::move(keys);
    for (const auto& [key, link] : links_) {
      if (allowed_ && !allowed_->contains(key)) gone.push_back(link);
    }
  }
  for (auto& link : gone) link->end("not_allowed");
}

bool RelayServer::allowed(const PublicKey& key) const {
  std::lock_guard lock(mu_);
  return !allowed_ || allowed_->contains(key);
}

ServerCounts RelayServer::counts() const {
  std::lock_guard lock(mu_);
  return {links_.size(), unproven_, packets_, dropped_, refused_, queue_peak_.load()};
}

void RelayServer::stop() {
  stopping_ = true;
  std::vector<std::shared_ptr<Link>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, link] : links_) all.push_back(link);
    if (acceptor_) {
      boost::system::error_code ec;
      acceptor_->close(ec);
    }
  }
  for (auto& link : all) link->end("the server stopped");
}

void RelayServer::queue_to(Link& link, const Frame& frame) {
  if (!link.enqueue(bytes_of(frame), limits_.queue_bytes)) {
    if (!link.ended) count_drop();
    return;
  }
  note_queued(link);
}

bool RelayServer::forward(const PublicKey& from, const PublicKey& to,
                          std::span<const std::uint8_t> packet) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    ++packets_;
    // Only proven links are in the map: a packet goes to a proven key or
    // nowhere.
    auto it = links_.find(to);
    if (it == links_.end()) return false;
    link = it->second;
  }
  if (!link->enqueue_packet(from, packet, limits_.queue_bytes)) {
    if (!link->ended) count_drop();
    return true;
  }
  note_queued(*link);
  return true;
}

void RelayServer::note_queued(const Link& link) {
  auto peak = queue_peak_.load(std::memory_order_relaxed);
  while (link.queued > peak &&
         !queue_peak_.compare_exchange_weak(peak, link.queued, std::memory_order_relaxed)) {
  }
}

void RelayServer::count_drop() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

asio::awaitable<void> RelayServer::serve(asio::ip::tcp::acceptor& acceptor) {
  {
    std::lock_guard lock(mu_);
    acceptor_ = &acceptor;
  }
  const auto ex = co_await asio::this_coro::executor;
  while (!stopping_) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping_ || !acceptor.is_open()) break;
      continue;  // a failed accept (no descriptors left) ends no other link
    }
    {
      std::lock_guard lock(mu_);
      if (unproven_ >= limits_.unproven) {
        ++refused_;
        continue;  // the socket closes as it goes
      }
      ++unproven_;
    }
    // Packets are small and each is late the moment it waits: no batching
    // by the kernel.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    qor_async::spawn(ex, run_link(std::move(socket))).detach();
  }
  std::lock_guard lock(mu_);
  acceptor_ = nullptr;
}

asio::awaitable<void> RelayServer::run_link(asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  auto link = std::make_shared<Link>();
  link->remote = remote_of(socket);
  bool counted_unproven = true;
  auto leave_unproven = [&] {
    if (!counted_unproven) return;
    counted_unproven = false;
    std::lock_guard lock(mu_);
    --unproven_;
  };
  // The key is given once its proof verified.
  auto refuse = [&](std::string reason, std::optional<PublicKey> key = std::nullopt) {
    leave_unproven();
    {
      std::lock_guard lock(mu_);
      ++refused_;
    }
    log_({LinkEvent::Kind::refused, key, link->remote, std::move(reason)});
  };

  // The handshake and the proof, together within the limit.
  FrameReader reader;
  auto proven = co_await qor_async::timeout(
      clock_, limits_.prove_within,
      [](std::shared_ptr<RelayServer> self, asio::ip::tcp::socket socket,
         std::shared_ptr<Link> link,
         FrameReader* reader) -> asio::awaitable<std::expected<Proof, std::string>> {
        auto stream = co_await TlsStream::accept(std::move(socket), self->identity_);
        if (!stream) co_return std::unexpected(stream.error().message);
        link->stream = std::move(*stream);
        auto proof = co_await read_proof(*link->stream, *reader);
        if (!proof) co_return std::unexpected(std::string("no proof"));
        co_return *proof;
      }(self, std::move(socket), link, &reader));
  if (!proven || !*proven) {
    refuse(!proven ? "nothing proven in time" : proven->error());
    if (link->stream) link->stream->close();
    co_return;
  }
  const Proof proof = **proven;
  const auto exporter = link->stream->exporter();
  auto refuse_with = [&](std::string reason, std::string text,
                         std::optional<PublicKey> key) -> asio::awaitable<void> {
    refuse(reason, key);
    if (auto bytes = encode(Refused{reason, std::move(text)}))
      (void)co_await link->stream->write_all(*bytes);
    link->stream->close();
  };
  if (!exporter || !check_proof(proof, *exporter)) {
    co_await refuse_with("bad_proof", "the signature does not verify for this session",
                         std::nullopt);
    co_return;
  }
  if (!allowed(proof.key)) {
    co_await refuse_with("not_allowed", "this device is not on the relay's list", proof.key);
    co_return;
  }
  link->key = proof.key;
  bool full = false;
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(proof.key);
    if (it == links_.end() && links_.size() >= limits_.clients) {
      full = true;
    } else {
      if (it != links_.end()) replaced = it->second;
      links_[proof.key] = link;
    }
  }
  if (full) {
    co_await refuse_with("server_full", "the relay has no room for another device", proof.key);
    co_return;
  }
  leave_unproven();
  // A newer proof of a key replaces the older link.
  if (replaced) replaced->end("replaced by a newer link of its key");
  log_({LinkEvent::Kind::admitted, link->key, link->remote, ""});
  link->allowance = limits_.rate_cap;
  link->topped_up = clock_->monotonic();
  queue_to(*link, Accepted{});
  auto writer = qor_async::spawn(co_await asio::this_coro::executor, write_loop(link));

  std::vector<std::uint8_t> buf(16 * 1024);
  std::string why;
  for (;;) {
    auto next = reader.next_raw();
    if (!next) {
      why = next.error().message;
      break;
    }
    if (*next) {
      const RawFrame& raw = **next;
      const auto body = raw.bytes.subspan(kHeaderSize);
      if (raw.header.type == FrameType::packet) {
        // Passed on from the bytes read: the frame toward the peer is this
        // one with the sender's key in place of the peer's.
        PublicKey peer{};
        std::copy_n(body.begin(), peer.size(), peer.begin());
        const auto packet = body.subspan(peer.size());
        if (limits_.rate_cap > 0 &&
            !link->within_rate(packet.size(), limits_.rate_cap, clock_->monotonic())) {
          {
            std::lock_guard lock(mu_);
            ++packets_;
          }
          ++link->dropped;
          count_drop();
          continue;
        }
        if (!forward(link->key, peer, packet)) queue_to(*link, PeerNotHere{peer});
        continue;
      }
      auto frame = parse_body(raw.header, body);
      if (!frame) {
        why = frame.error().message;
        break;
      }
      if (const auto* ping = std::get_if<Ping>(&*frame)) {
        queue_to(*link, Pong{ping->token});
      } else if (!std::holds_alternative<Pong>(*frame)) {
        why = "a frame a client does not send";
        break;
      }
      continue;
    }
    auto n = co_await link->stream->read_some(buf);
    if (!n) {
      why = n.error().message;
      break;
    }
    if (*n == 0) {
      why = "the client ended the link";
      break;
    }
    link->bytes_in += *n;
    reader.feed(std::span(buf.data(), *n));
  }
  link->end(why);
  (void)co_await writer.join();
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(link->key);
    if (it != links_.end() && it->second == link) links_.erase(it);
  }
  log_({LinkEvent::Kind::ended, link->key, link->remote, link->end_reason, link->bytes_in,
        link->bytes_out, link->dropped});
}

}  // namespace qor_relay
