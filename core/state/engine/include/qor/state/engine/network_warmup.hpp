#pragma once
// The network check's warm-up: whenever the network node has started, the
// cache of network answers is filled for the node's port, so that the
// page's first check after a start does not wait for the slow read. Each
// warm-up marks the start counter seen before it runs, so any number of
// starts during one warm-up cause exactly one more after it.

#include <cstdint>
#include <functional>

#include "qor/async/asio.hpp"
#include "qor/async/watch.hpp"

namespace qor_state::network_warmup {

namespace asio = boost::asio;

// One warm-up; false when the engine state is gone (the task ends).
using Warm = std::function<asio::awaitable<bool>()>;

// Warms at once when the counter is past 0, then at each change, until
// `warm` says false or the counter's sender is gone.
asio::awaitable<void> run(qor_async::watch::Receiver<std::uint64_t> started, Warm warm);

}  // namespace qor_state::network_warmup
