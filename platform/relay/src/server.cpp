#include "qor/relay/server.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/relay/proof.hpp"

namespace qor_relay {

namespace asio = boost::asio;

// A link's reader and writer share its strand (its TLS stream allows no
// other); other links' readers queue packets into it and the server's
// control calls end it from their own threads, so what they touch is under
// `mu` and the stream is closed on the strand.
struct RelayServer::Link : std::enable_shared_from_this<RelayServer::Link> {
  PublicKey key{};
  std::string remote;
  asio::any_io_executor strand;
  std::unique_ptr<TlsStream> stream;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  qor_async::Notify wake;
  // Packet bytes the client may still send now under the rate cap, and
  // when that was last topped up (the reader's alone).
  std::uint64_t allowance = 0;
  qor_clock::MonoTime topped_up;

  std::mutex mu;
  // The bytes of the frames waiting for the writer, one after another: a
  // packet is written here once, straight from the sender's read.
  std::vector<std::uint8_t> queue;
  std::uint64_t dropped = 0;
  bool ended = false;
  std::string end_reason;

  // Never waits: what does not fit is dropped and counted. The bytes then
  // waiting, or 0 when nothing was queued. The writer is woken by whoever
  // queued, once for all it queued from one read (see `Batch`).
  std::size_t enqueue(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::lock_guard lock(mu);
    if (!room_for(bytes.size(), limit)) return 0;
    queue.insert(queue.end(), bytes.begin(), bytes.end());
    return queue.size();
  }
  // A packet frame from `from`, as above.
  std::size_t enqueue_packet(const PublicKey& from, std::span<const std::uint8_t> packet,
                             std::size_t limit) {
    std::lock_guard lock(mu);
    if (!room_for(kHeaderSize + from.size() + packet.size(), limit)) return 0;
    if (!append_packet(queue, from, packet)) return 0;
    return queue.size();
  }
  // Under `mu`.
  bool room_for(std::size_t bytes, std::size_t limit) {
    if (ended) return false;
    if (queue.size() + bytes > limit) {
      ++dropped;
      return false;
    }
    return true;
  }
  bool is_ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  void count_dropped() {
    std::lock_guard lock(mu);
    ++dropped;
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
  // From any thread, once the link is proven (its stream and strand set).
  void end(std::string reason) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      end_reason = std::move(reason);
    }
    wake.notify_one();
    // The close stops the reader's wait; it runs where the stream's other
    // work does.
    asio::post(strand, [self = shared_from_this()] {
      if (self->stream) self->stream->close();
    });
  }
};

// What one read of a link handed on: the writers to wake once it is all
// queued (a wake a packet would wake the peer's thread for each, and its
// writer would send each packet in a record of its own), the packets to
// count, and the last peer looked up, as a read mostly goes to one peer.
struct RelayServer::Batch {
  std::vector<std::shared_ptr<Link>> woken;
  std::uint64_t packets = 0;
  bool looked = false;
  PublicKey peer{};
  std::shared_ptr<Link> peer_link;

  void wake(const std::shared_ptr<Link>& link) {
    if (std::ranges::find(woken, link) == woken.end()) woken.push_back(link);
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
    {
      std::lock_guard lock(link->mu);
      if (link->ended) co_return;
      // All that waits goes in one write (the queue's bound bounds it): a
      // TLS record and a system call per frame would cost more than the
      // packets themselves.
      bytes.swap(link->queue);
    }
    if (bytes.empty()) {
      co_await link->wake.notified();
      continue;
    }
    if (!co_await link->stream->write_all(bytes)) {
      link->end("the connection failed");
      co_return;
    }
    link->bytes_out += bytes.size();
    bytes.clear();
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
    // Closed where the accept loop runs: an acceptor is not for two
    // threads at once.
    if (acceptor_) {
      asio::post(serve_executor_, [self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        if (!self->acceptor_) return;
        boost::system::error_code ec;
        self->acceptor_->close(ec);
      });
    }
  }
  for (auto& link : all) link->end("the server stopped");
}

void RelayServer::queue_to(const std::shared_ptr<Link>& link, const Frame& frame, Batch* batch) {
  const auto waiting = link->enqueue(bytes_of(frame), limits_.queue_bytes);
  if (waiting == 0) {
    if (!link->is_ended()) count_drop();
    return;
  }
  note_queued(waiting);
  if (batch) {
    batch->wake(link);
  } else {
    link->wake.notify_one();
  }
}

void RelayServer::finish(Batch& batch) {
  if (batch.packets > 0) {
    std::lock_guard lock(mu_);
    packets_ += batch.packets;
  }
  for (const auto& link : batch.woken) link->wake.notify_one();
  batch.woken.clear();
  batch.packets = 0;
  batch.looked = false;
  batch.peer_link.reset();
}

bool RelayServer::forward(const PublicKey& from, const PublicKey& to,
                          std::span<const std::uint8_t> packet, Batch& batch) {
  ++batch.packets;
  if (!batch.looked || batch.peer != to) {
    std::lock_guard lock(mu_);
    // Only proven links are in the map: a packet goes to a proven key or
    // nowhere.
    auto it = links_.find(to);
    batch.peer_link = it == links_.end() ? nullptr : it->second;
    batch.peer = to;
    batch.looked = true;
  }
  const auto& link = batch.peer_link;
  if (!link) return false;
  const auto waiting = link->enqueue_packet(from, packet, limits_.queue_bytes);
  if (waiting == 0) {
    if (!link->is_ended()) count_drop();
    return true;
  }
  note_queued(waiting);
  batch.wake(link);
  return true;
}

void RelayServer::note_queued(std::size_t waiting) {
  auto peak = queue_peak_.load(std::memory_order_relaxed);
  while (waiting > peak &&
         !queue_peak_.compare_exchange_weak(peak, waiting, std::memory_order_relaxed)) {
  }
}

void RelayServer::count_drop() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

asio::awaitable<void> RelayServer::serve(asio::ip::tcp::acceptor& acceptor) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    acceptor_ = &acceptor;
    serve_executor_ = ex;
  }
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

asio::awaitable<void> RelayServer::run_link(asio::ip::tcp::socket accepted) {
  auto self = shared_from_this();
  auto link = std::make_shared<Link>();
  link->remote = remote_of(accepted);
  // Each link runs on a strand of its own, so that links run on every
  // worker; its socket moves onto that strand, where the TLS stream over
  // it must stay.
  link->strand = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(link->strand);
  {
    boost::system::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (!ec) {
      const auto fd = accepted.release(ec);
      if (!ec) socket.assign(protocol, fd, ec);
    }
  }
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
  link->key = proof.key;
  link->allowance = limits_.rate_cap;
  link->topped_up = clock_->monotonic();
  // Queued before the link can be found: a packet forwarded from another
  // link's thread comes after it.
  queue_to(link, Accepted{}, nullptr);
  // The list is checked under the lock that puts the link in the map, so
  // that a list set meanwhile on another thread either ends the link or
  // keeps it out.
  bool allowed_in = true;
  bool full = false;
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(proof.key);
    if (allowed_ && !allowed_->contains(proof.key)) {
      allowed_in = false;
    } else if (it == links_.end() && links_.size() >= limits_.clients) {
      full = true;
    } else {
      if (it != links_.end()) replaced = it->second;
      links_[proof.key] = link;
    }
  }
  if (!allowed_in) {
    co_await refuse_with("not_allowed", "this device is not on the relay's list", proof.key);
    co_return;
  }
  if (full) {
    co_await refuse_with("server_full", "the relay has no room for another device", proof.key);
    co_return;
  }
  leave_unproven();
  // A newer proof of a key replaces the older link.
  if (replaced) replaced->end("replaced by a newer link of its key");
  log_({LinkEvent::Kind::admitted, link->key, link->remote, ""});
  // The writer on the link's strand beside the reader; it ends when the
  // link does, and ends the link when a write fails.
  auto ended = co_await qor_async::select(read_frames(link, reader), write_loop(link));
  if (ended.index() == 0) link->end(std::get<0>(std::move(ended)));
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(link->key);
    if (it != links_.end() && it->second == link) links_.erase(it);
  }
  std::uint64_t dropped = 0;
  std::string reason;
  {
    std::lock_guard lock(link->mu);
    dropped = link->dropped;
    reason = link->end_reason;
  }
  log_({LinkEvent::Kind::ended, link->key, link->remote, reason, link->bytes_in, link->bytes_out,
        dropped});
}

asio::awaitable<std::string> RelayServer::read_frames(std::shared_ptr<Link> link,
                                                      FrameReader& reader) {
  std::vector<std::uint8_t> buf(16 * 1024);
  Batch batch;
  for (;;) {
    auto next = reader.next_raw();
    if (!next) {
      finish(batch);
      co_return next.error().message;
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
          ++batch.packets;
          link->count_dropped();
          count_drop();
          continue;
        }
        if (!forward(link->key, peer, packet, batch)) queue_to(link, PeerNotHere{peer}, &batch);
        continue;
      }
      auto frame = parse_body(raw.header, body);
      if (!frame) {
        finish(batch);
        co_return frame.error().message;
      }
      if (const auto* ping = std::get_if<Ping>(&*frame)) {
        queue_to(link, Pong{ping->token}, &batch);
      } else if (!std::holds_alternative<Pong>(*frame)) {
        finish(batch);
        co_return "a frame a client does not send";
      }
      continue;
    }
    // All that one read brought is queued: its writers go now.
    finish(batch);
    auto n = co_await link->stream->read_some(buf);
    if (!n) co_return n.error().message;
    if (*n == 0) co_return "the client ended the link";
    link->bytes_in += *n;
    reader.feed(std::span(buf.data(), *n));
  }
}

}  // namespace qor_relay
