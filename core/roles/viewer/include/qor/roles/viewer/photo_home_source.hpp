#pragma once
// The Photo homes an on-demand fetch asks: the fetch client over the
// family's member Photo homes other than this computer, in the record's
// device order, built fresh for each fetch.
//
//   handles.photo_home_source = [node, clock] { return photo_home_source(node, clock); };

#include <memory>

#include "qor/clock/clock.hpp"
#include "qor/net/node/node.hpp"
#include "qor/roles/viewer/on_demand.hpp"
#include "qor/transfer/fetch_client/fetch_client.hpp"
#include "qor/transfer/photosource/fetch_error.hpp"

namespace qor_roles::viewer {

// The client's settings for one fetch: 32 requests in flight, 2 relayed
// originals, 10 s idle close, 30 s answer wait, 60 s wait for the next
// bytes, 30 s back-off, 5 s wait on a running dial.
qor_transfer::fetch_client::DirectLimits on_demand_limits();

// The fetch client over the family's Photo homes; `not_reachable` when the
// record names none besides this computer.
OnDemandResult<std::shared_ptr<PhotoHomeSource>> photo_home_source(qor_net::node::Node node,
                                                                   qor_clock::SharedClock clock);

// A fetch client failure as the on-demand fetch sorts it, with its text.
FetchError fetch_error_of(const qor_transfer::photosource::FetchError& e);

}  // namespace qor_roles::viewer
