/*
 * Keeps, for each device, a bounded list of addresses with their last sighting, last success and
 * failure count, and turns it into a ranked dial list. Learning and incoming connections add or
 * refresh entries, while success and failure reports touch just those already present. One
 * ordering picks what leaves a full list, another sorts what is dialled; neither looks at the
 * failure count. List position matters, because it settles ties in both.
 */
#include "qor/net/addrbook/address_book.hpp"

#include <algorithm>
#include <limits>

namespace qor_net::addrbook {

namespace {

// Whether `a` ranks below `b` when one must leave a full list.
bool keeps_lower(const AddrEntry& a, const AddrEntry& b) {
  if (a.worked() != b.worked()) return !a.worked();
  return a.latest_activity() < b.latest_activity();
}

// Best first for dialling; entries equal here keep list order (stable sort).
bool dials_before(const AddrEntry& a, const AddrEntry& b) {
  if (a.worked() != b.worked()) return a.worked();
  if (a.worked()) {
    if (*a.last_success_ms != *b.last_success_ms) return *a.last_success_ms > *b.last_success_ms;
    return a.last_seen_ms > b.last_seen_ms;
  }
  // Among never-worked entries a lower source number wins even over a later sighting.
  if (a.source != b.source) return a.source < b.source;
  return a.last_seen_ms > b.last_seen_ms;
}

// The pointer goes into the vector, so it must not be used after a push_back or erase on that
// list.
AddrEntry* find(std::vector<AddrEntry>& list, const SocketAddr& addr) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const AddrEntry& e) { return e.addr == addr; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t AddrEntry::latest_activity() const {
  return last_success_ms ? std::max(*last_success_ms, last_seen_ms) : last_seen_ms;
}

void AddressBook::learn(const DeviceId& device, const SocketAddr& addr, std::uint8_t source,
                        std::uint64_t now) {
  auto& list = devices_[device];
  if (AddrEntry* e = find(list, addr)) {
    // The newest report sets the source even when its time is older, but last_seen_ms never moves
    // back. Success time and failures stay.
    e->source = source;
    e->last_seen_ms = std::max(e->last_seen_ms, now);
    return;
  }
  // Room is made before the new entry is added, so the newcomer is never itself the one evicted.
  if (list.size() >= kMaxEntries) {
    // min_element keeps the first of equals: the one nearest the front.
    list.erase(std::min_element(list.begin(), list.end(), keeps_lower));
  }
  AddrEntry e;
  e.addr = addr;
  e.source = source;
  e.last_seen_ms = now;
  list.push_back(e);
}

std::size_t AddressBook::learn_texts(const DeviceId& device, std::span<const std::string> texts,
                                     std::uint64_t now) {
  std::size_t learned = 0;
  for (const auto& text : texts) {
    auto addr = parse_addr(text);
    if (!addr || !is_dialable(*addr)) continue;
    learn(device, *addr, kSourcePeer, now);
    // Counts accepted texts, not new entries: the same address given twice adds 2.
    ++learned;
  }
  return learned;
}

void AddressBook::observe_incoming(const DeviceId& device, const SocketAddr& remote,
                                   std::uint64_t now) {
  SocketAddr judged = remote;
  judged.port = 1;  // the remote port plays no part
  if (!is_dialable(judged)) return;
  SocketAddr at = remote.canonical();
  // Port 0 marks an IP that has worked with no known listening port; candidates() skips such
  // entries.
  at.port = 0;
  at.flow_info = 0;
  if (auto it = devices_.find(device); it != devices_.end()) {
    auto same_ip = [&](const AddrEntry& e) {
      const SocketAddr c = e.addr.canonical();
      return c.family == at.family && c.ip == at.ip;
    };
    // Drops every entry for this IP, whatever its port and whether plain or IPv4-mapped, along
    // with its history.
    std::erase_if(it->second, same_ip);
  }
  learn(device, at, kSourcePeer, now);
  // Looked up after learn(), which may have moved the list's storage; learn() always leaves `at`
  // present, so the result is not null.
  AddrEntry* e = find(devices_[device], at);
  e->last_success_ms = now;
  e->failures = 0;
}

void AddressBook::success(const DeviceId& device, const SocketAddr& addr, std::uint64_t now) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  if (AddrEntry* e = find(it->second, addr)) {
    e->last_success_ms = now;
    e->failures = 0;
  }
}

void AddressBook::failure(const DeviceId& device, std::span<const SocketAddr> addrs) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  // Walking the entries rather than `addrs` counts an address listed twice only once.
  for (AddrEntry& e : it->second) {
    if (std::find(addrs.begin(), addrs.end(), e.addr) == addrs.end()) continue;
    if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  }
}

std::vector<SocketAddr> AddressBook::candidates(const DeviceId& device, std::uint64_t now) const {
  std::vector<SocketAddr> out;
  auto it = devices_.find(device);
  if (it == devices_.end()) return out;
  std::vector<const AddrEntry*> keep;
  for (const AddrEntry& e : it->second) {
    if (e.addr.port == 0) continue;
    const std::uint64_t latest = e.latest_activity();
    // An entry newer than the clock gets age 0; the unsigned subtraction would otherwise wrap to a
    // huge age and drop it.
    const std::uint64_t age = latest > now ? 0 : now - latest;
    if (age <= kCandidateWindowMs) keep.push_back(&e);
  }
  std::stable_sort(keep.begin(), keep.end(),
                   [](const AddrEntry* a, const AddrEntry* b) { return dials_before(*a, *b); });
  out.reserve(keep.size());
  for (const AddrEntry* e : keep) out.push_back(e->addr);
  return out;
}

const std::vector<AddrEntry>* AddressBook::entries(const DeviceId& device) const {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace qor_net::addrbook
