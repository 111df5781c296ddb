#pragma once
// An endpoint over a TLS identity made elsewhere, for tests that present keys
// a device secret cannot produce.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qor/quic/endpoint.hpp"
#include "quic_conn.hpp"

namespace qor_quic::detail {

struct EndpointAccess {
  static std::expected<Endpoint, Error> bind(boost::asio::any_io_executor ex, EndpointConfig config,
                                             std::shared_ptr<TlsIdentity> tls);
};

}  // namespace qor_quic::detail
