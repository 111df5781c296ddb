#include "qor/roles/carry/free_carried.hpp"

#include <limits>
#include <set>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/transfer/replica/confirm.hpp"

namespace qor_roles::carry {

using qor_record::ids::Hash32;
using qor_transfer::replica::PullError;

qor_async::asio::awaitable<std::expected<std::uint64_t, PullError>> free_carried(
    qor_net::node::Node node, qor_library::core::Library library, qor_record::ids::DeviceId home) {
  // Each photo once, however many phones gave it, in the scan's order.
  // Each work is named before it is awaited: g++ destroys a temporary
  // lambda in a co_await expression twice.
  auto list_work = [library] {
    std::vector<Hash32> hashes;
    std::set<Hash32> seen;
    for (const auto& photo : library.carried()) {
      if (seen.insert(photo.hash).second) hashes.push_back(photo.hash);
    }
    return hashes;
  };
  auto listed = co_await qor_async::run_blocking(std::move(list_work));
  if (!listed) co_return std::unexpected(PullError::library(std::string(kTaskStopped)));
  if (listed->empty()) co_return 0;

  auto session = co_await qor_net::session::dial(*node.ctx(), home, qor_net::codes::Alpn::replica);
  if (!session) co_return std::unexpected(PullError::net(std::move(session.error())));
  auto held =
      co_await qor_transfer::replica::confirm_carried(std::move(*session), std::move(*listed));
  if (!held) co_return std::unexpected(std::move(held.error()));

  // The library keeps, with its own warning, a copy that is not the photo
  // its name says; the others are freed all the same.
  auto free_work = [library, held = std::move(*held)] {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& hash : held) {
      const std::uint64_t n = library.carry_free(hash).freed;
      total = n > most - total ? most : total + n;
    }
    return total;
  };
  auto freed = co_await qor_async::run_blocking(std::move(free_work));
  if (!freed) co_return std::unexpected(PullError::library(std::string(kTaskStopped)));
  if (*freed > 0) qor_applog::info(kCarryLog, kFreed, {qor_applog::num("files", *freed)});
  co_return *freed;
}

}  // namespace qor_roles::carry
