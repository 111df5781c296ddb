#pragma once
// The per-connection meter: samples a connection's path totals every 3 s,
// feeds the byte deltas to the ledger, and counts the connection as one
// session when it ends, direct, relayed or mixed by where its bytes went.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include "qor/clock/clock.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "qor/net/pathcount/meter_link.hpp"

namespace qor_net::pathcount {

constexpr std::chrono::milliseconds kSampleMs{3000};
// Below this a session, or one side of it, is too small to say much.
constexpr std::uint64_t kSignificantBytes = 16384;

// How a session travelled, from the bytes it carried each way.
PathKind path_kind(std::uint64_t direct_bytes, std::uint64_t relayed_bytes, bool relay_selected);

// One connection's meter state; owned by its meter task alone.
class Meter {
 public:
  Meter(PathLedger ledger, qor_clock::SharedClock clock, DeviceId device);

  // Accounts what each live path carried since it was last read.
  void sample(const PathsNow& now);
  // A path ended with these final totals; it is never sampled again.
  void path_closed(std::uint32_t id, bool relay, std::uint64_t received, std::uint64_t sent);
  // Accounts what the connection carried beyond what the paths showed, to
  // the side last seen selected.
  void account_rest(const ByteTotals& final_totals);
  // Counts the session in the ledger.
  void finish() &&;

  std::uint64_t received_total() const { return received_total_; }
  std::uint64_t sent_total() const { return sent_total_; }
  std::uint64_t direct_bytes() const { return direct_bytes_; }
  std::uint64_t relayed_bytes() const { return relayed_bytes_; }
  bool relay_selected() const { return relay_selected_; }
  PathKind kind() const { return path_kind(direct_bytes_, relayed_bytes_, relay_selected_); }

 private:
  struct Seen {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  void account(bool relay, std::uint64_t received, std::uint64_t sent);

  PathLedger ledger_;
  qor_clock::SharedClock clock_;
  DeviceId device_;
  std::map<std::uint32_t, Seen> seen_;
  std::set<std::uint32_t> closed_;
  std::uint64_t received_total_ = 0;
  std::uint64_t sent_total_ = 0;
  std::uint64_t direct_bytes_ = 0;
  std::uint64_t relayed_bytes_ = 0;
  bool relay_selected_ = false;
};

// Marks the device in contact, then starts the meter task on `ex` and
// returns at once. The task ends by itself after the connection ends and its
// session has been counted.
void meter_connection(const boost::asio::any_io_executor& ex, std::shared_ptr<MeterLink> link,
                      const DeviceId& device, PathLedger ledger, qor_clock::SharedClock clock);

}  // namespace qor_net::pathcount
