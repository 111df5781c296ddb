/*
 * Builds the context that a node's handles and tasks share, and reads its two replaceable
 * callbacks under mutexes of their own.
 */
#include "qor/net/node/ctx.hpp"

namespace qor_net::node {

namespace {

template <class T>
qor_async::broadcast::Sender<T> sender_only(std::size_t room) {
  return qor_async::broadcast::channel<T>(room).first;
}

}  // namespace

NetConfig NetConfig::computer(std::uint8_t device_kind, std::string name) {
  NetConfig c;
  c.name = std::move(name);
  c.device_kind = device_kind;
  return c;
}

// device is computed from the member keys, since keys_ has been moved from by then; keys must
// therefore stay declared before device in the class.
NodeCtx::NodeCtx(qor_quic::Endpoint endpoint_, qor_crypto::device::SharedDeviceKeys keys_,
                 FamilyId family_, shared::SharedRecord record_, qor_clock::SharedClock clock_,
                 NetConfig config_, std::optional<DialAs> dial_as_,
                 std::map<codes::Alpn, std::shared_ptr<SessionHandler>> handlers_)
    : endpoint(std::move(endpoint_)),
      keys(std::move(keys_)),
      device(keys->device_id()),
      family(family_),
      record(std::move(record_)),
      clock(std::move(clock_)),
      config(std::move(config_)),
      dial_as(std::move(dial_as_)),
      handlers(std::move(handlers_)),
      peers(sender_only<DeviceId>(kPeersRoom)),
      finished(qor_async::watch::channel<bool>(false).first) {}

// The pointer is copied under the lock and called after it is released, so a callback replaced
// meanwhile lives until its call returns. A null pointer or an empty function gives none.
std::optional<std::uint64_t> NodeCtx::library_bytes() const {
  std::shared_ptr<const LibraryBytes> fn;
  {
    std::lock_guard lock(library_bytes_mu);
    fn = library_bytes_fn;
  }
  if (!fn || !*fn) return std::nullopt;
  return (*fn)();
}

std::shared_ptr<DropHandler> NodeCtx::drop() {
  std::lock_guard lock(drop_mu);
  return drop_handler;
}

}  // namespace qor_net::node
