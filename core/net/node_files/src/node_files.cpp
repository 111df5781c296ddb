/*
 * Turns the address book and the path ledger into whole cache files and back, and runs the loop
 * that keeps the ledger's file current. Loading reads the bytes and hands them to the type's own
 * CBOR decoder; saving encodes first and then goes through one shared write helper. The loop gets
 * its library and ledger afresh from a holder on each tick, so an empty answer from the holder is
 * what ends it.
 */
#include "qor/net/node_files/node_files.hpp"

#include <fmt/format.h>

#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/files/read_whole.hpp"

namespace qor_net::node_files {

namespace {

constexpr std::string_view kTarget = "qor_api::moving";

std::filesystem::path file_of(const Library& library, std::string_view name) {
  return library.paths().cache / name;
}

void write(const Library& library, std::string_view name, const std::vector<std::uint8_t>& bytes,
           std::string_view failed) {
  // A view without a copy: the callers' encoded temporaries live until this call returns, so it
  // stays valid through the write.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = library.safe_fs().write_replace(file_of(library, name), text); !written) {
    qor_applog::info(kTarget, failed, {qor_applog::display("error", written.error().message())});
  }
}

}  // namespace

std::optional<AddressBook> load_addresses(const Library& library) {
  const auto bytes = qor_files::read_whole(file_of(library, kAddressesFile));
  if (!bytes) return std::nullopt;
  return AddressBook::from_cbor(*bytes);
}

void save_addresses(const Library& library, const AddressBook& book) {
  write(library, kAddressesFile, book.to_cbor(), "addresses.cbor could not be written");
}

std::optional<PathLedger> load_path_ledger(const Library& library) {
  const auto bytes = qor_files::read_whole(file_of(library, kPathCountersFile));
  if (!bytes) return std::nullopt;
  return PathLedger::from_cbor(*bytes);
}

void save_path_ledger(const Library& library, const PathLedger& ledger) {
  write(library, kPathCountersFile, ledger.to_cbor(), "path-counters.cbor could not be written");
}

// The ledger comes by value, yet taking the flag here also clears it for the caller, since copies
// share one state.
void save_path_ledger_if_dirty(const Library& library, PathLedger ledger) {
  if (ledger.take_dirty()) save_path_ledger(library, ledger);
}

// Received 10 and sent 20 print as 30; a sum past the 64-bit maximum stays at 18446744073709551615
// instead of wrapping to a small figure.
std::string path_day_line(std::uint64_t day, const qor_net::pathcount::DayCount& t) {
  using qor_net::pathcount::sat_add;
  return fmt::format(
      "connections on UTC day {}: sessions direct {}, relayed {}, mixed {}; bytes direct {}, "
      "relayed {}",
      day, t.sessions_direct, t.sessions_relayed, t.sessions_mixed,
      sat_add(t.direct_received, t.direct_sent), sat_add(t.relayed_received, t.relayed_sent));
}

qor_async::asio::awaitable<void> run_path_ledger_over(LedgerHolder holder,
                                                      qor_clock::SharedClock clock,
                                                      std::chrono::milliseconds tick) {
  for (;;) {
    // Sleeping comes first, so nothing is logged or saved until one full tick has passed.
    co_await qor_async::sleep(clock, tick);
    auto held = holder();
    if (!held) co_return;
    // These refer into `held`, which lives until the end of this pass and so outlasts the awaited
    // save.
    auto& [library, ledger] = *held;
    if (auto day = ledger.take_day_to_log(clock->wall_ms()))
      qor_applog::info(kTarget, path_day_line(day->first, day->second));
    // A durable write: on the blocking pool, not on an async worker.
    if (ledger.take_dirty()) {
      // The closure owns its own handles while it runs on another thread. Awaiting it keeps this
      // loop's saves from overlapping.
      auto save = [library, ledger] { save_path_ledger(library, ledger); };
      (void)co_await qor_async::run_blocking(std::move(save));
    }
  }
}

qor_async::asio::awaitable<void> run_path_ledger(qor_net::node::WeakNode node,
                                                 qor_library::core::WeakLibrary library,
                                                 qor_clock::SharedClock clock,
                                                 std::chrono::milliseconds tick) {
  LedgerHolder holder =
      [node = std::move(node),
       library = std::move(library)]() -> std::optional<std::pair<Library, PathLedger>> {
    auto n = node.upgrade();
    if (!n) return std::nullopt;
    auto l = library.upgrade();
    if (!l) return std::nullopt;
    // The strong node handle is dropped on return, so a save in progress holds the library and
    // ledger but not the node.
    return std::pair<Library, PathLedger>{std::move(*l), n->ctx()->ledger};
  };
  co_await run_path_ledger_over(std::move(holder), std::move(clock), tick);
}

}  // namespace qor_net::node_files
