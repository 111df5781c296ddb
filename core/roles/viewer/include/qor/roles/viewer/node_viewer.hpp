#pragma once
// The Viewer's round and role loop over the running node and the open
// library, as the engine starts them:
//
//   qor_async::spawn(ex, run_viewer(node.downgrade(), library.downgrade(), env)).detach();

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/roles/viewer/on_demand.hpp"
#include "qor/roles/viewer/viewer_loop.hpp"

namespace qor_roles::viewer {

// The family's current member Photo homes other than this computer, in
// the family state's device order, each with its name ("" without one).
std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_net::node::Node& node);

// The handles of an on-demand fetch over the running node and the open
// library: the family's Photo homes through the node, this computer's
// device, and the kept photos of the library's kept list spared by the
// cache trim. The Viewer round's kept photos and the media route's
// fetches both take them.
OnDemand node_on_demand(qor_net::node::Node node, Library library, ViewerLive live,
                        qor_clock::SharedClock clock);

// The round over the running node and the open library.
std::unique_ptr<ViewerRound> node_viewer_round(qor_net::node::Node node, Library library,
                                               ViewerEnv env);

// The engine's loop, on weak handles and a random pick.
asio::awaitable<void> run_viewer(qor_net::node::WeakNode node,
                                 qor_library::core::WeakLibrary library, ViewerEnv env);

}  // namespace qor_roles::viewer
