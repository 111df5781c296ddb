#pragma once
// Device removal over sessions: the removed device takes its own removal
// from a peer (checked, never on trust), and every admitted session is
// watched so that a peer the record no longer admits is cut off at once.
//
// Log lines go to the target "qor_net::session".

#include <optional>
#include <span>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/connection.hpp"

namespace qor_net::session {

using qor_record::ids::DeviceId;
using CertChain = std::vector<std::vector<std::uint8_t>>;

// A session's intake of this device's own removal, brought by a peer.
class RemovalSink {
 public:
  RemovalSink(shared::SharedRecord record, DeviceId own, qor_clock::SharedClock clock)
      : record_(std::move(record)), own_(own), clock_(std::move(clock)) {}

  // A sink for a node that serves others (announce set); none otherwise.
  static std::optional<RemovalSink> of(const node::NodeCtx& ctx);

  // Passes a device_removed Error among received messages to `take`.
  void look(const DeviceId& peer, const qor_cbor::Map& message) const;
  // The removal carried in a device_removed Error's details (key 6).
  bool take(const DeviceId& peer, const msg::ErrorMsg& error) const;
  // Stores the entry when it is a valid removal of this device by the root
  // or a Photo home; whether this device is removed now.
  bool take_entry(const DeviceId& peer, std::span<const std::uint8_t> bytes) const;

 private:
  bool removed() const;
  shared::SharedRecord record_;
  DeviceId own_;
  qor_clock::SharedClock clock_;
};

// Closes the connection with the code (its name the reason) and says why.
void close_for(const qor_quic::Connection& conn, const DeviceId& peer, codes::ErrorCode code);

// Closes the connection at once when the record no longer admits the peer,
// else watches the record's announcements (from before the check on) and
// closes it once the record stops admitting the peer. Holds the
// connection only weakly.
void close_on_removal(const qor_async::asio::any_io_executor& ex,
                      const shared::SharedRecord& record, const qor_quic::Connection& conn,
                      const DeviceId& peer, std::optional<CertChain> chain);

}  // namespace qor_net::session
