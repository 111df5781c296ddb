#pragma once
// The meter's view of a QUIC connection.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qor/net/pathcount/meter.hpp"
#include "qor/quic/connection.hpp"

namespace qor_net::pathcount {

// A link that holds the connection only weakly. Path events are read from
// the moment of the call by a task on `ex`, which ends with the link.
std::shared_ptr<MeterLink> quic_meter_link(const boost::asio::any_io_executor& ex,
                                           const qor_quic::Connection& conn);

// `meter_connection` on a QUIC connection.
void meter_connection(const boost::asio::any_io_executor& ex, const qor_quic::Connection& conn,
                      const DeviceId& device, PathLedger ledger, qor_clock::SharedClock clock);

}  // namespace qor_net::pathcount
