#pragma once
// The fetch client over the family's computers: at most one live
// connection per computer, reused by every request while it is open; a
// dial when none is, with a bounded wait on another request's dial; a
// growing back-off for a computer that could not be reached while another
// can be asked; a keeper per connection that closes it after the idle
// time or on the peer's goodbye; and requests walked through the computers
// in order until one answers.
//
//   auto source = DirectSource::build(node, clock, {home_a, home_b}, DirectLimits{});
//   auto got = co_await source.original(hash, std::nullopt);  // (download, computer)
//   // hold `source` until the download's stream is done with.

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qor/async/lock.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/session.hpp"
#include "qor/transfer/fetch_client/fetch_client.hpp"

namespace qor_transfer::fetch_client {

using qor_record::ids::DeviceId;

struct Opened {
  std::shared_ptr<Live> live;
  bool reused = false;
};

// What `live` gives: a connection, a dial still running past the wait, or
// a failure with the reason to log.
struct StillDialling {};
struct LiveFailed {
  FetchError error;
  LeftOut reason;
};
using LiveResult = std::variant<Opened, StillDialling, LiveFailed>;

class DirectSource {
 public:
  struct Inner;

  static DirectSource build(qor_net::node::Node node, qor_clock::SharedClock clock,
                            std::vector<DeviceId> computers, DirectLimits limits);

  bool is_down(std::size_t index) const;
  // The open connection, when its slot is free this moment; never waits.
  std::shared_ptr<Live> open_now(std::size_t index) const;
  bool is_photo_home(std::size_t index) const;
  void note_left_out(std::size_t index, LeftOut reason, MonoTime since) const;

  asio::awaitable<std::expected<Opened, FetchError>> open(std::size_t index, bool check_down) const;
  asio::awaitable<LiveResult> live(std::size_t index, bool check_down,
                                   bool later_alternative) const;

  asio::awaitable<std::expected<std::pair<PreviewAnswer, DeviceId>, FetchError>> preview(
      Hash32 photo, bool large, std::optional<Hash32> known) const;
  asio::awaitable<std::expected<std::pair<OriginalDownload, DeviceId>, FetchError>> original(
      Hash32 photo, std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const;

  Client& client() const;
  Marks& marks() const;
  const std::vector<DeviceId>& computers() const;

 private:
  explicit DirectSource(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The keeper of one connection; holds the client weakly.
asio::awaitable<void> keep(qor_net::session::Session session,
                           std::weak_ptr<DirectSource::Inner> client, std::size_t index,
                           std::shared_ptr<Live> live);

}  // namespace qor_transfer::fetch_client
