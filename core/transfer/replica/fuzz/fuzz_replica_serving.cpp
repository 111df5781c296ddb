// A peer's requests as the serving side answers them, from bytes of one
// frame body: the scope check of a replica_start for every pair of roles,
// the inventories and the item page over a fixed list of photos. What is
// answered must keep to the protocol's limits whatever was asked.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/replica/handler.hpp"

using namespace qor_transfer::replica;
namespace rm = qor_transfer::replica_msg;

namespace {

// Three owners, two years, several months; one undated photo.
const std::vector<ReplicaItem>& items() {
  static const std::vector<ReplicaItem> list = [] {
    std::vector<ReplicaItem> out;
    for (std::uint32_t n = 0; n < 3000; ++n) {
      ReplicaItem it;
      it.hash.bytes.fill(static_cast<std::uint8_t>(n));
      it.hash.bytes[0] = static_cast<std::uint8_t>(n >> 8);
      it.size = n;
      if (n % 3 != 0) {
        PersonId p;
        p.bytes.fill(static_cast<std::uint8_t>(n % 3));
        it.person = p;
      }
      const int month = 1 + static_cast<int>(n % 12);
      it.capture_local = std::string(n % 2 ? "2023-" : "2024-") + (month < 10 ? "0" : "") +
                         std::to_string(month) + "-01T00:00:00.000";
      it.rel_path = "P/" + std::to_string(n) + (n % 7 ? ".jpg" : std::string(600, 'x'));
      out.push_back(it);
    }
    out.push_back(ReplicaItem{});
    return out;
  }();
  return list;
}

void check_start(const rm::ReplicaStart& start) {
  DeviceId peer;
  peer.bytes.fill(1);
  for (std::uint8_t own = 0; own < 4; ++own) {
    for (int peer_role = -1; peer_role < 6; ++peer_role) {
      std::optional<std::uint8_t> pr;
      if (peer_role >= 0) pr = static_cast<std::uint8_t>(peer_role);
      const auto v = serving::check_scope(own, pr, start, peer, nullptr);
      using V = serving::ScopeCheck::Verdict;
      if (start.scope == 0 || start.scope > 5) {
        if (v.verdict != V::not_built) std::abort();
      }
      if (v.verdict == V::accepted && start.scope == 5 && start.photos.empty()) std::abort();
      if (v.verdict != V::accepted && v.first_copy) std::abort();
      // Only a full copy can be a first copy.
      if (v.first_copy && start.scope != 1) std::abort();
    }
  }
}

void check_inventories(const rm::InventoryRequest& req) {
  const auto runs = serving::inventories(items(), req, 77);
  if (runs.empty()) std::abort();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].buckets.size() > rm::kMaxBuckets) std::abort();
    if (runs[i].more != (i + 1 < runs.size())) std::abort();
    if (runs[i].listed_ms != 77) std::abort();
    // Each answer reads back as itself.
    auto back = rm::Inventory::from_map(runs[i].to_map());
    if (!back || !(*back == runs[i])) std::abort();
  }
}

void check_page(const rm::ListRequest& req) {
  const auto page = serving::list_page(items(), req);
  if (page.items.size() > rm::kMaxListItems) std::abort();
  if (page.cursor && page.cursor->size() != 8) std::abort();
  const std::set<qor_library::replica::BucketKey> keys(req.keys.begin(), req.keys.end());
  std::size_t bytes = 0, last = 0;
  for (const auto& it : page.items) {
    if (!keys.contains(it.bucket_key())) std::abort();
    last = qor_cbor::Value(rm::item_to_value(it)).encode().size();
    bytes += last;
  }
  if (!page.items.empty() && bytes - last >= kPageBytes) std::abort();
  if (!rm::ListPage::from_map(page.to_map())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto type = qor_transfer::msg::message_type(*map);
  if (!type) return 0;
  switch (*type) {
    case rm::kind::replica_start:
      if (auto s = rm::ReplicaStart::from_map(*map)) check_start(*s);
      break;
    case rm::kind::inventory_request:
      if (auto r = rm::InventoryRequest::from_map(*map)) check_inventories(*r);
      break;
    case rm::kind::list_request:
      if (auto r = rm::ListRequest::from_map(*map)) check_page(*r);
      break;
    default: break;
  }
  return 0;
}
