#pragma once
// One record exchange with every other computer of the family at once,
// under one time limit, before this device writes to the family's root
// log: which computers answered, and what their exchanges brought.
//
// Log lines go to the target "qor_net::collect".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::collect {

using error::NetError;
using qor_record::ids::DeviceId;

struct CollectReport {
  std::vector<DeviceId> computers;    // every computer an exchange was started with
  std::vector<DeviceId> reached;      // those whose exchange ended with a report
  std::vector<DeviceId> not_reached;  // the rest: unreachable, late or cut off
  std::uint64_t entries = 0;          // entries stored by the reports of `reached`
  std::uint64_t forks = 0;            // forks settled by them

  bool operator==(const CollectReport&) const = default;
};

// The members other than `own` whose role is Photo home, Mirror or Viewer,
// ascending.
std::vector<DeviceId> computers_of(const qor_record::record::FamilyRecord& record,
                                   const DeviceId& own);

// One exchange with one device, ended at once (the node's record sync with
// no live phase).
using SyncOne =
    std::function<qor_async::asio::awaitable<std::expected<recordsync::RecordSyncReport, NetError>>(
        DeviceId)>;

// Syncs every computer of the record at once until each ended or `limit`
// passed; computers that join meanwhile are synced too when the record
// announces new entries or `watch` changes. Never fails.
qor_async::asio::awaitable<CollectReport> collect_while(
    shared::SharedRecord record, DeviceId own, qor_clock::SharedClock clock, SyncOne sync,
    std::chrono::nanoseconds limit, std::optional<qor_async::watch::Receiver<std::uint64_t>> watch);

}  // namespace qor_net::collect
