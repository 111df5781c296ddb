#pragma once
// The endpoint a device being restored listens on for a family device to
// hand it a whole copy of the family record. Only "qor/record/1" is
// accepted; handshakes follow the node's rule (64 in flight, the oldest
// dropped, 10 s each); at most two copies are in progress at once, and
// finished copies reach the restore one at a time through `next_copy`.
//
// Log lines go to the target "qor_net::recover".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/node/config.hpp"
#include "qor/net/recover/copy.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_net::recover {

// Copies in progress at once, and the time one copy may take.
inline constexpr std::size_t kCopiesAtOnce = 2;
inline constexpr std::chrono::seconds kCopyLimit{60};

struct RecoveryConfig {
  FamilyId family{};
  RootKey root{};  // from the recovery words
  // Set when `family` is not the one the recovery words give: the root key
  // is then not checked against it.
  bool other_family = false;
  std::vector<std::uint8_t> own_cert;  // this device's member certificate
  qor_crypto::device::SharedDeviceKeys keys;
  qor_clock::SharedClock clock;
  node::NetConfig net;
};

// A finished copy on its way to the restore; the sending task keeps its
// own hold so that it can still refuse a copy nobody takes.
using CopyBox = std::shared_ptr<std::optional<RecordCopy>>;
using CopySender = qor_async::mpsc::Sender<CopyBox>;

// Waits for room and hands the copy over; when the receiving end is gone
// the copy is refused with cancelled instead. Whether it was handed over.
qor_async::asio::awaitable<bool> hand_over(CopySender& tx, RecordCopy copy);

class RecoveryListener {
 public:
  static qor_async::asio::awaitable<std::expected<RecoveryListener, NetError>> bind(
      RecoveryConfig config);

  RecoveryListener(RecoveryListener&&) noexcept;
  RecoveryListener& operator=(RecoveryListener&&) noexcept;
  // A listener dropped without `close` closes its endpoint.
  ~RecoveryListener();

  // The addresses worth announcing, for the restore to show.
  std::vector<addrbook::SocketAddr> announce_addrs() const;
  // The sockets the endpoint is bound to (loopback ones included, which
  // are never announced).
  std::vector<qor_quic::SocketAddr> bound_addrs() const;
  // The endpoint's key (this device).
  DeviceId id() const;
  const std::shared_ptr<Refusals>& refusals() const;

  // The next finished copy; none once the accept loop and every connection
  // task ended with no copy left.
  qor_async::asio::awaitable<std::optional<RecordCopy>> next_copy();
  // Closes the endpoint (and every connection on it), waits for the accept
  // loop to end, and drops the rest; connection tasks are not waited for.
  static qor_async::asio::awaitable<void> close(RecoveryListener listener);

 private:
  struct State;
  explicit RecoveryListener(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace qor_net::recover
