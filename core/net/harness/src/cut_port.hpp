#pragma once
// The harness's fault: an accepted record conversation whose answers stop
// short. The port passes everything to the session's own port and, once it
// has sent the k-th Entries message, closes the connection under it, as a
// cable pulled mid-answer would. A held cut first waits there, mid-answer,
// until the driver releases it: the answer is then known to be under way
// while the driver makes a fault of its own (a link taken down).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/async/watch.hpp"
#include "qor/net/recordsync/port.hpp"

namespace qor_net::harness {

using recordsync::DeviceId;
using recordsync::NetError;

class CutPort final : public recordsync::MessagePort {
 public:
  // `say` tells the driver "holding after k" when a held cut waits and
  // "cut after k" just before the connection is closed. `release`: none
  // for a cut at once, else the cut waits until it holds true.
  CutPort(std::unique_ptr<recordsync::MessagePort> inner, std::uint64_t cut_after,
          std::optional<qor_async::watch::Receiver<bool>> release,
          std::function<void(std::string_view)> say);

  const DeviceId& peer() const override { return inner_->peer(); }
  qor_async::asio::awaitable<std::expected<void, NetError>> send(
      const qor_cbor::Map& message) override;
  qor_async::asio::awaitable<Received> recv() override;
  qor_async::asio::awaitable<Received> recv_within(std::chrono::nanoseconds limit,
                                                   std::string_view what) override;
  qor_async::asio::awaitable<std::expected<void, NetError>> send_error(
      codes::ErrorCode code, std::optional<std::uint64_t> number) override;
  qor_async::asio::awaitable<void> close(codes::ErrorCode code) override;
  qor_async::asio::awaitable<void> fail(codes::ErrorCode code) override;

 private:
  std::unique_ptr<recordsync::MessagePort> inner_;
  std::uint64_t cut_after_;
  std::optional<qor_async::watch::Receiver<bool>> release_;
  std::function<void(std::string_view)> say_;
  std::uint64_t sent_entries_ = 0;
};

}  // namespace qor_net::harness
