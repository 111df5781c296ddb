// The wait for the first Photo home to answer a record exchange: it carries
// this computer's own removal to the family.
#include <utility>

#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/state/engine/start_over.hpp"

namespace qor_state::start_over {

namespace {

using qor_net::error::NetError;
using qor_record::ids::DeviceId;

boost::asio::awaitable<std::optional<DeviceId>> ask_one(SyncOne sync, DeviceId home) {
  auto op = sync(home);
  auto outcome = co_await std::move(op);
  if (answered(outcome)) co_return home;
  co_return std::nullopt;
}

// Every task's end in the order they end; the first answer wins. Leaving
// this frame drops the set, which stops the tasks still running.
boost::asio::awaitable<std::optional<DeviceId>> first_of(SyncOne sync,
                                                         std::vector<DeviceId> homes) {
  qor_async::TaskSet<std::optional<DeviceId>> set(co_await boost::asio::this_coro::executor);
  for (const auto& home : homes) set.spawn(ask_one(sync, home));
  while (true) {
    auto next = co_await set.join_next();
    if (!next) co_return std::nullopt;
    // A task that ended abnormally is skipped like one that failed.
    if (*next && **next) {
      set.abort_all();
      co_return **next;
    }
  }
}

}  // namespace

bool answered(const std::expected<void, NetError>& outcome) {
  if (outcome) return true;
  const auto kind = outcome.error().kind();
  if (kind != NetError::Kind::refused && kind != NetError::Kind::peer_closed) return false;
  return outcome.error().error_code() == qor_net::codes::ErrorCode::device_removed;
}

SyncOne sync_with(const qor_net::node::Node& node) {
  return [weak = node.downgrade()](
             DeviceId peer) -> boost::asio::awaitable<std::expected<void, NetError>> {
    auto node = weak.upgrade();
    if (!node) co_return std::unexpected(NetError::shut_down());
    auto op = node->sync_record_with(peer, std::chrono::nanoseconds(0));
    auto report = co_await std::move(op);
    if (!report) co_return std::unexpected(std::move(report.error()));
    co_return std::expected<void, NetError>{};
  };
}

boost::asio::awaitable<std::optional<DeviceId>> first_home_to_answer(
    SyncOne sync, std::vector<DeviceId> homes, qor_clock::SharedClock clock,
    std::chrono::nanoseconds limit) {
  if (homes.empty()) co_return std::nullopt;
  auto wait = first_of(std::move(sync), std::move(homes));
  auto first = co_await qor_async::timeout(std::move(clock), limit, std::move(wait));
  if (!first) co_return std::nullopt;
  co_return *first;
}

}  // namespace qor_state::start_over
