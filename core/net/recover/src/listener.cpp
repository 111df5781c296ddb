// The recovery listener: its own endpoint, an accept loop under the node's
// handshake rule, and one task per connection that admits the peer by the
// family root key, takes the copy within its time limit and hands it over.

#include "qor/net/recover/listener.hpp"

#include <string>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/limits/handshake.hpp"
#include "qor/net/recordsync/port.hpp"
#include "qor/net/session/accept.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_net::recover {

namespace asio = qor_async::asio;
using codes::Alpn;
using codes::ErrorCode;

namespace {

// Accepts connections from family members and turns each into a RecordCopy for the owner to
// collect. accept_loop spawns one take_copy task per connection; the task finishes the handshake,
// opens the session, reads the entries and passes them through hand_over into a channel that
// next_copy drains. The tasks share the newcomer data, the refusal counter and the copy permits.
// Closing the endpoint is what stops the loop, so it has to come before joining it.
constexpr std::string_view kTarget = "qor_net::recover";

using CopyReceiver = qor_async::mpsc::Receiver<CopyBox>;

// Family and root come from this device's own configuration, not from the peer, so the later
// genesis check measures the copy against what was expected here.
RecordCopy copy_of(session::Session s, recordsync::Copied copied,
                   const session::Newcomer& newcomer) {
  return RecordCopy{std::move(s), std::move(copied.summary), newcomer.family, newcomer.root,
                    std::move(copied.entries)};
}

// Parameters are taken by value because the task is detached and outlives the loop iteration that
// started it. Each early return ends only this connection.
asio::awaitable<void> take_copy(qor_quic::Incoming incoming, limits::Slot slot,
                                std::vector<std::string> addrs,
                                std::shared_ptr<const session::Newcomer> newcomer, CopySender tx,
                                std::shared_ptr<Refusals> refusals, qor_async::Semaphore permits) {
  auto accepted = co_await limits::finish_handshake(
      std::move(incoming), std::move(slot), newcomer->clock, limits::kHandshakeLimit, kTarget);
  if (!accepted) co_return;
  if (Alpn::from_bytes(std::string_view(accepted->alpn)) != Alpn::record) {
    accepted->connection.close(0, "");
    co_return;
  }
  auto s = co_await session::accept_as_newcomer(accepted->connection, *newcomer, std::move(addrs));
  if (!s) {
    qor_applog::info(kTarget, "session refused or failed",
                     {qor_applog::text("error", s.error().message())});
    co_return;
  }
  // Taken without waiting and only after the session is accepted, so a surplus peer gets its
  // welcome and then a busy error. The permit is held until this coroutine returns, which includes
  // any wait in hand_over for room in the channel.
  auto permit = permits.try_acquire();
  if (!permit) {
    co_await session::Session::fail(std::move(*s), ErrorCode::busy, "");
    co_return;
  }

  recordsync::SessionPort port(std::move(*s));
  const std::string peer = port.peer().short_text();
  // Two layers of result: the outer one is empty when the time limit ran out, the inner one
  // carries the copy's own error. The port stays here, so either failure can still be reported to
  // the peer through it.
  auto taken =
      co_await qor_async::timeout(newcomer->clock, kCopyLimit, recordsync::take_everything(port));
  if (!taken) {
    qor_applog::info(kTarget, "the record copy took too long", {qor_applog::text("peer", peer)});
    co_await port.fail(ErrorCode::timeout);
    co_return;
  }
  if (!*taken) {
    const NetError& e = taken->error();
    qor_applog::info(kTarget, "the record copy failed",
                     {qor_applog::text("peer", peer), qor_applog::text("error", e.message())});
    // This code means the sender does not accept this device as a member. Only that is counted;
    // other failures are just logged and reported.
    if (e.error_code() == ErrorCode::not_member) refusals->note();
    co_await port.fail(e.error_code());
    co_return;
  }
  (void)co_await hand_over(tx, copy_of(std::move(port.session()), std::move(**taken), *newcomer));
}

asio::awaitable<void> accept_loop(qor_quic::Endpoint endpoint,
                                  std::shared_ptr<const session::Newcomer> newcomer, CopySender tx,
                                  std::shared_ptr<Refusals> refusals) {
  const auto ex = co_await asio::this_coro::executor;
  qor_async::Semaphore permits(kCopiesAtOnce);
  auto handshakes = limits::Evicting::make(limits::kHandshakeSlots);
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    // Entered in the loop, before the task starts, so handshakes age in the order they were
    // accepted. When the slots are full, a new one evicts the oldest: with 64 slots, the 65th
    // pushes out the first.
    auto slot = handshakes->enter();
    std::vector<std::string> addrs;
    for (const auto& a : endpoint::announce_addrs(endpoint))
      addrs.push_back(addrbook::addr_text(a));
    // A task's own outcome, a thrown exception included, ends with it.
    qor_async::spawn(ex, take_copy(std::move(*incoming), std::move(slot), std::move(addrs),
                                   newcomer, tx, refusals, permits))
        .detach();
  }
}

}  // namespace

asio::awaitable<bool> hand_over(CopySender& tx, RecordCopy copy) {
  // The box is shared with the channel, so a failed send does not lose the copy: it is still here
  // and its session can be refused with a proper error.
  auto box = std::make_shared<std::optional<RecordCopy>>(std::move(copy));
  if (co_await tx.send(box)) co_return true;
  // The receiving end is gone; the box is ours alone again.
  if (*box) co_await RecordCopy::refuse(std::move(**box), ErrorCode::cancelled);
  co_return false;
}

// What the listener owns while running. The refusal counter is shared with the loop and its tasks.
struct RecoveryListener::State {
  std::shared_ptr<Refusals> refusals;
  qor_quic::Endpoint endpoint;
  CopyReceiver receiver;
  qor_async::JoinHandle<void> task;
};

RecoveryListener::RecoveryListener(std::unique_ptr<State> st) : st_(std::move(st)) {}
RecoveryListener::RecoveryListener(RecoveryListener&&) noexcept = default;
RecoveryListener& RecoveryListener::operator=(RecoveryListener&& o) noexcept {
  if (this != &o) {
    // The endpoint being replaced is closed first, so its accept loop ends. The self-check keeps a
    // listener from closing its own endpoint.
    if (st_) st_->endpoint.close();
    st_ = std::move(o.st_);
  }
  return *this;
}
// Closes without waiting for the loop, since a destructor cannot await; close() does both. A
// moved-from listener has no state and does nothing.
RecoveryListener::~RecoveryListener() {
  if (st_) st_->endpoint.close();
}

namespace {

// Moves the certificate out of the config, so the config's own copy is spent afterwards.
std::shared_ptr<const session::Newcomer> newcomer_of(RecoveryConfig& config) {
  auto n = std::make_shared<session::Newcomer>();
  n->family = config.family;
  n->root = config.root;
  n->own_cert = std::move(config.own_cert);
  n->clock = config.clock;
  n->config = config.net;
  return n;
}

// With other_family set, a root that does not derive the ID is let through; copy_genesis then
// looks for the matching key among the copy's authors.
bool root_gives_family(const RecoveryConfig& config) {
  return config.other_family || qor_record::crypto::family_id_of_root(config.root) == config.family;
}

}  // namespace

asio::awaitable<std::expected<RecoveryListener, NetError>> RecoveryListener::bind(
    RecoveryConfig config) {
  // Checked before the endpoint is bound, so a mismatched root opens nothing.
  if (!root_gives_family(config)) {
    co_return std::unexpected(
        NetError::record_failed("the family root key does not give this family ID"));
  }
  auto transport_clock = config.net.transport_clock ? config.net.transport_clock : config.clock;
  // Built before the await: g++ 12 cannot hold an initialiser list across one.
  std::vector<std::string> alpns{std::string(Alpn::record.alpn())};
  auto endpoint = co_await endpoint::bind(
      std::move(alpns), *config.keys, config.net.bind_settings(), true, std::move(transport_clock));
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

  auto newcomer = newcomer_of(config);
  // Room for one finished copy; a second waits in its task until next_copy takes the first.
  auto channel = qor_async::mpsc::channel<CopyBox>(1);
  auto refusals = std::make_shared<Refusals>();
  // The loop gets its own handle to the same endpoint, so closing the one kept in State ends its
  // accept. The sending end moves in too, leaving the listener only the receiver.
  auto task = qor_async::spawn(
      co_await asio::this_coro::executor,
      accept_loop(*endpoint, std::move(newcomer), std::move(channel.first), refusals));
  co_return RecoveryListener(std::make_unique<State>(State{
      std::move(refusals), std::move(*endpoint), std::move(channel.second), std::move(task)}));
}

std::vector<addrbook::SocketAddr> RecoveryListener::announce_addrs() const {
  return endpoint::announce_addrs(st_->endpoint);
}

std::vector<qor_quic::SocketAddr> RecoveryListener::bound_addrs() const {
  return st_->endpoint.local_addrs();
}

DeviceId RecoveryListener::id() const { return st_->endpoint.id(); }

// The reference points into the listener's state; copy the pointer to keep the counter beyond the
// listener.
const std::shared_ptr<Refusals>& RecoveryListener::refusals() const { return st_->refusals; }

asio::awaitable<std::optional<RecordCopy>> RecoveryListener::next_copy() {
  for (;;) {
    auto box = co_await st_->receiver.recv();
    if (!box) co_return std::nullopt;
    // Skips a null or empty box. The three stars go through the receive result, the shared pointer
    // and the optional inside it.
    if (*box && **box) co_return std::move(***box);
  }
}

asio::awaitable<void> RecoveryListener::close(RecoveryListener listener) {
  // Taking the state leaves the listener empty, so its destructor does not close again. The
  // receiver lives until the join is done, then goes with any copy not collected. A moved-from
  // listener must not be passed in.
  auto st = std::move(listener.st_);
  st->endpoint.close();
  (void)co_await st->task.join();
}

}  // namespace qor_net::recover
