// The stored form of the address book (addresses.cbor).

#include <algorithm>
#include <limits>

#include "qor/cbor/decode.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/addrbook/address_book.hpp"

namespace qor_net::addrbook {

namespace {

using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;

constexpr std::uint64_t kVersion = 1;

// The source is stored one higher than in memory, so 0, 1, 2 become 1, 2, 3. Key 4 is present only
// when the address has worked.
Value entry_value(const AddrEntry& e) {
  return Map{}
      .with(1, addr_text(e.addr))
      .with(2, static_cast<std::uint64_t>(e.source) + 1)
      .with(3, e.last_seen_ms)
      .with_opt(4, e.last_success_ms)
      .with(5, static_cast<std::uint64_t>(e.failures));
}

// Gives nothing if a required key is missing, has the wrong type or is out of range. Dialability
// is not checked, so an entry with port 0 written by observe_incoming() survives a reload.
std::optional<AddrEntry> read_entry(const Value& v) {
  const Map* m = v.as_map();
  if (m == nullptr) return std::nullopt;
  const std::string* text = m->get_text(1);
  if (text == nullptr) return std::nullopt;
  auto addr = parse_addr(*text);
  auto source = m->get_uint(2);
  auto seen = m->get_uint(3);
  auto failures = m->get_uint(5);
  if (!addr || !source || *source < 1 || *source > 3 || !seen || !failures) return std::nullopt;
  AddrEntry e;
  e.addr = *addr;
  e.source = static_cast<std::uint8_t>(*source - 1);
  e.last_seen_ms = *seen;
  // An absent key 4 means never worked, while one that is present but not an unsigned integer
  // rejects the entry.
  if (m->get_u(4) != nullptr) {
    auto success = m->get_uint(4);
    if (!success) return std::nullopt;
    e.last_success_ms = *success;
  }
  constexpr std::uint64_t kMaxFailures = std::numeric_limits<std::uint32_t>::max();
  // Clamped before narrowing: a stored 2^32 would otherwise be cut down to 0.
  e.failures = static_cast<std::uint32_t>(std::min(*failures, kMaxFailures));
  return e;
}

}  // namespace

std::vector<std::uint8_t> AddressBook::to_cbor() const {
  Array devices;
  devices.reserve(devices_.size());
  for (const auto& [id, list] : devices_) {
    Array entries;
    entries.reserve(list.size());
    for (const AddrEntry& e : list) entries.push_back(entry_value(e));
    devices.emplace_back(Map{}.with(1, id.bytes).with(2, std::move(entries)));
  }
  return Value(Map{}.with(1, kVersion).with(2, std::move(devices))).encode();
}

std::optional<AddressBook> AddressBook::from_cbor(std::span<const std::uint8_t> bytes) {
  auto decoded = qor_cbor::decode(bytes);
  if (!decoded) return std::nullopt;
  const Map* top = decoded->as_map();
  // A missing or non-integer version reads as an empty optional, which also compares unequal to
  // kVersion.
  if (top == nullptr || top->get_uint(1) != kVersion) return std::nullopt;
  const Array* devices = top->get_array(2);
  if (devices == nullptr) return std::nullopt;

  AddressBook book;
  // From here on a bad device or entry is skipped alone and the rest of the book is still read.
  for (const Value& dv : *devices) {
    const Map* dm = dv.as_map();
    if (dm == nullptr) continue;
    auto id = dm->get_fixed<32>(1);
    const Array* stored = dm->get_array(2);
    if (!id || stored == nullptr) continue;
    std::vector<AddrEntry> list;
    for (const Value& ev : *stored) {
      // Only accepted entries count towards the limit, so bad ones and duplicates use up no room.
      if (list.size() == kMaxEntries) break;
      auto e = read_entry(ev);
      if (!e) continue;
      // Two equal addresses would break the list's invariant; the first stays.
      if (std::any_of(list.begin(), list.end(),
                      [&](const AddrEntry& x) { return x.addr == e->addr; })) {
        continue;
      }
      list.push_back(*e);
    }
    // Skipping here also keeps an empty repeat of a device from wiping out the list read earlier.
    if (list.empty()) continue;
    // If a device appears twice with usable entries, the later list replaces the earlier one
    // whole.
    book.devices_[DeviceId{*id}] = std::move(list);
  }
  return book;
}

}  // namespace qor_net::addrbook
