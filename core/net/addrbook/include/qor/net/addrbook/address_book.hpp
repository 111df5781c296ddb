#pragma once
// Where each family device was reached or says it can be reached, ranked for
// the next dial. A plain value without a lock: the node guards its copy, and
// every operation touches one device's list of at most 16 entries.
//
// A device's list keeps insertion order (an update leaves an entry in place);
// that order settles ties in ranking and in eviction.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::addrbook {

using qor_record::ids::DeviceId;

struct AddrEntry {
  SocketAddr addr;
  // 0 to 2; among addresses that never worked, lower codes rank first.
  std::uint8_t source = 2;
  // Wall-clock ms of the latest time the address was learned.
  std::uint64_t last_seen_ms = 0;
  // The last dial over it that connected, or the last incoming connection.
  std::optional<std::uint64_t> last_success_ms;
  // Failed dials since the last success; stops at the largest u32.
  std::uint32_t failures = 0;

  bool worked() const { return last_success_ms.has_value(); }
  // The later of last_success_ms and last_seen_ms.
  std::uint64_t latest_activity() const;

  bool operator==(const AddrEntry&) const = default;
};

class AddressBook {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  // Entries quiet for longer than this are not offered for dialling.
  static constexpr std::uint64_t kCandidateWindowMs = 7'776'000'000;  // 90 days
  // The source code of every address learned from the network or a peer.
  static constexpr std::uint8_t kSourcePeer = 2;

  // Adds the address, or refreshes its source and last_seen_ms. A new
  // address always gets in; when the list is full the entry of lowest
  // keeping rank leaves for it.
  void learn(const DeviceId& device, const SocketAddr& addr, std::uint8_t source,
             std::uint64_t now);
  // Learns every text that names a dialable address; returns how many.
  std::size_t learn_texts(const DeviceId& device, std::span<const std::string> texts,
                          std::uint64_t now);
  // The device connected in from `remote`: replaces the entries of that IP
  // (at any port) with one port-0 entry that has just worked. Port 0 keeps it
  // out of the candidates; it records where the device was last seen.
  void observe_incoming(const DeviceId& device, const SocketAddr& remote, std::uint64_t now);
  void success(const DeviceId& device, const SocketAddr& addr, std::uint64_t now);
  // One more failure for each listed entry, once per entry per call.
  void failure(const DeviceId& device, std::span<const SocketAddr> addrs);
  // Addresses to try, best first.
  std::vector<SocketAddr> candidates(const DeviceId& device, std::uint64_t now) const;
  // The device's entries in list order; nullptr when the book has none.
  const std::vector<AddrEntry>* entries(const DeviceId& device) const;

  const std::map<DeviceId, std::vector<AddrEntry>>& devices() const { return devices_; }
  bool empty() const { return devices_.empty(); }

  // The stored form (the file addresses.cbor).
  std::vector<std::uint8_t> to_cbor() const;
  // Nothing unless the bytes are a version-1 stored book; damaged parts
  // inside one are skipped one by one.
  static std::optional<AddressBook> from_cbor(std::span<const std::uint8_t> bytes);

  bool operator==(const AddressBook&) const = default;

 private:
  std::map<DeviceId, std::vector<AddrEntry>> devices_;
};

}  // namespace qor_net::addrbook
