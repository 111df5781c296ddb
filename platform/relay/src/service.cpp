/*
 * Runs the relay around RelayServer: loads the certificate and allow list, binds the port, and
 * writes link events and regular summaries as text lines. The order is open, then run, which lasts
 * until stop closes the acceptor; reload may come in between and swaps the allow list without a
 * restart.
 */
#include "qor/relay/service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/relay/allow_list.hpp"
#include "qor/relay/tls.hpp"

namespace qor_relay {

namespace asio = boost::asio;

namespace {

// A refusal before the proof verified carries no key and shows "-".
std::string key_text(const std::optional<PublicKey>& key) {
  return key ? qor_record::ids::DeviceId{*key}.text() : std::string("-");
}

}  // namespace

// For an ended link, in and out count the bytes read and written after admission, frame headers
// included.
std::string line_of(const LinkEvent& e) {
  switch (e.kind) {
    case LinkEvent::Kind::admitted:
      return fmt::format("admitted key={} remote={}", key_text(e.key), e.remote);
    case LinkEvent::Kind::refused:
      return fmt::format("refused key={} remote={} reason=\"{}\"", key_text(e.key), e.remote,
                         e.reason);
    case LinkEvent::Kind::ended:
      return fmt::format("ended key={} remote={} reason=\"{}\" in={} out={} dropped={}",
                         key_text(e.key), e.remote, e.reason, e.bytes_in, e.bytes_out, e.dropped);
  }
  return {};
}

// links and unproven are the state now; packets, dropped and refused only grow, so a rate is the
// difference between two lines.
std::string summary_line(const ServerCounts& c) {
  return fmt::format("summary links={} unproven={} packets={} dropped={} refused={}", c.links,
                     c.unproven, c.packets, c.dropped, c.refused);
}

std::expected<std::shared_ptr<RelayService>, std::string> RelayService::open(
    asio::any_io_executor ex, const RelayOptions& options, qor_clock::SharedClock clock,
    Line line) {
  auto identity = ServerIdentity::load(options.certificate, options.key);
  if (!identity) return std::unexpected(identity.error().message);
  std::optional<std::set<PublicKey>> allowed;
  if (options.allow_list) {
    auto keys = read_allow_list(*options.allow_list);
    if (!keys) return std::unexpected(keys.error());
    allowed = std::move(*keys);
  }
  std::shared_ptr<RelayService> self(new RelayService());
  self->options_ = options;
  // Copied, since the same clock is moved into the server below.
  self->clock_ = clock;
  self->line_ = std::move(line);
  ServerLimits limits;
  limits.rate_cap = options.rate_cap;
  // The server's lines come from its executor's one thread; the service's
  // own lines too, so `line` needs no lock of its own.
  self->server_ = RelayServer::make(std::move(*identity), std::move(clock), limits,
                                    [out = self->line_](const LinkEvent& e) { out(line_of(e)); });
  // Set before anything is accepted, so no client is judged without the list.
  self->server_->set_allowed(std::move(allowed));
  // The constructor opens, binds and listens, and throws when the port is taken; the caller gets
  // text instead.
  try {
    self->acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(ex, options.listen);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(
        fmt::format("cannot listen on {}: {}", fmt::streamed(options.listen), e.code().message()));
  }
  return self;
}

// With port 0 asked for, this holds the port the system gave. A failure gives a default endpoint,
// not an exception.
asio::ip::tcp::endpoint RelayService::local() const {
  boost::system::error_code ec;
  return acceptor_->local_endpoint(ec);
}

asio::awaitable<void> RelayService::run() {
  const auto ex = co_await asio::this_coro::executor;
  auto summaries_task = qor_async::spawn(ex, summaries());
  co_await server_->serve(*acceptor_);
  // summaries ends on nothing else, so without this the join below would wait for good.
  stopped_.notify_one();
  (void)co_await summaries_task.join();
}

asio::awaitable<void> RelayService::summaries() {
  for (;;) {
    auto r =
        co_await qor_async::select(qor_async::sleep(clock_, kSummaryEvery), stopped_.notified());
    if (r.index() == 1) co_return;
    line_(summary_line(server_->counts()));
  }
}

asio::awaitable<void> RelayService::reload() {
  if (!options_.allow_list) {
    line_("no allow list to read again: every device may link");
    co_return;
  }
  // Named, not a temporary in the co_await: g++ 12 frees a lambda made
  // there twice.
  auto read = [file = *options_.allow_list] { return read_allow_list(file); };
  auto keys = co_await qor_async::run_blocking(std::move(read));
  // There are two layers of error: this one is the blocking call's, the next the list's own.
  // Neither reaches set_allowed.
  if (!keys) {
    line_("allow list not read: " + keys.error().message() + "; the list in use stays");
    co_return;
  }
  if (!*keys) {
    line_("allow list not read: " + keys->error() + "; the list in use stays");
    co_return;
  }
  // Counted first, as the set is moved away next.
  const std::size_t count = (*keys)->size();
  // Links whose key is no longer listed end here with "not_allowed"; the rest carry on.
  server_->set_allowed(std::move(**keys));
  line_(fmt::format("allow list read again: {} device(s)", count));
}

// Does not wait for the end: run returns later, once serve sees the closed acceptor.
void RelayService::stop() { server_->stop(); }

}  // namespace qor_relay
