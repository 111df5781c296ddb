#pragma once
// The state behind every handle of one PathLedger.

#include <map>
#include <mutex>
#include <optional>

#include "qor/net/pathcount/ledger.hpp"

namespace qor_net::pathcount {

struct PathLedger::State {
  mutable std::mutex mu;
  std::optional<std::uint64_t> last_logged_day;
  DayMap days;
  std::map<DeviceId, std::uint64_t> contacts;
  bool dirty = false;
};

}  // namespace qor_net::pathcount
