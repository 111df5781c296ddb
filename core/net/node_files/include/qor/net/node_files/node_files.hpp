#pragma once
// The node's address book and path ledger kept across restarts, in
// addresses.cbor and path-counters.cbor of the library's cache folder, and
// the task that saves the ledger when it changed and logs one line for each
// finished UTC day.
//
// The files hold the node's own formats; here they are whole files written
// through the library's durable writer. A file that is missing, unreadable
// or not of its kind reads as none, silently: the node keeps the empty book
// or ledger it started with. A failed write is logged and nothing else
// happens.
//
// Log lines go to the target "qor_api::moving".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/addrbook/address_book.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/pathcount/day_count.hpp"
#include "qor/net/pathcount/ledger.hpp"

namespace qor_net::node_files {

using qor_library::core::Library;
using qor_net::addrbook::AddressBook;
using qor_net::pathcount::PathLedger;

inline constexpr std::string_view kAddressesFile = "addresses.cbor";
inline constexpr std::string_view kPathCountersFile = "path-counters.cbor";
inline constexpr std::chrono::seconds kLedgerTick{60};

std::optional<AddressBook> load_addresses(const Library& library);
void save_addresses(const Library& library, const AddressBook& book);

std::optional<PathLedger> load_path_ledger(const Library& library);
// Encodes the ledger under its own lock and writes it.
void save_path_ledger(const Library& library, const PathLedger& ledger);
// Writes only when the ledger changed since the last take of its changed
// flag; the flag is cleared before the write, so a failed write waits for
// the next change.
void save_path_ledger_if_dirty(const Library& library, PathLedger ledger);

// "connections on UTC day D: sessions direct N, relayed N, mixed N; bytes
// direct N, relayed N", each byte figure the saturating sum of the day's
// received and sent counters.
std::string path_day_line(std::uint64_t day, const qor_net::pathcount::DayCount& totals);

// What one tick needs; none once the node or the library is gone.
using LedgerHolder = std::function<std::optional<std::pair<Library, PathLedger>>()>;

// Every `tick` (60 s) on the clock: the finished day's line once, and the
// ledger saved when it changed. Ends at the first tick that finds the node
// or the library gone; holds neither between ticks.
qor_async::asio::awaitable<void> run_path_ledger(qor_net::node::WeakNode node,
                                                 qor_library::core::WeakLibrary library,
                                                 qor_clock::SharedClock clock,
                                                 std::chrono::milliseconds tick = kLedgerTick);
qor_async::asio::awaitable<void> run_path_ledger_over(LedgerHolder holder,
                                                      qor_clock::SharedClock clock,
                                                      std::chrono::milliseconds tick = kLedgerTick);

}  // namespace qor_net::node_files
