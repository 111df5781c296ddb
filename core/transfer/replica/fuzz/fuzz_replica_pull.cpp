// The sender's answers as the pulling side reads them, from bytes of
// frames one after another (a u32 big-endian length, then the body): an
// inventory gives the years to ask and the months to list against a fixed
// library here; a list page gives items; a file header goes through the
// reception's checks. What the pull would ask must be what the sender
// offered, each once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/msg/fields.hpp"
#include "qor/transfer/replica/compare.hpp"
#include "qor/transfer/replica/receive.hpp"

using namespace qor_transfer::replica;
namespace rm = qor_transfer::replica_msg;

namespace {

const std::vector<ReplicaItem>& own() {
  static const std::vector<ReplicaItem> list = [] {
    std::vector<ReplicaItem> out;
    for (std::uint32_t n = 0; n < 200; ++n) {
      ReplicaItem it;
      it.hash.bytes.fill(static_cast<std::uint8_t>(n));
      it.size = n;
      const int month = 1 + static_cast<int>(n % 12);
      it.capture_local = std::string(n % 2 ? "2023-" : "2024-") + (month < 10 ? "0" : "") +
                         std::to_string(month) + "-01T00:00:00.000";
      out.push_back(it);
    }
    return out;
  }();
  return list;
}

void check_inventory(const rm::Inventory& inv) {
  std::set<BucketKey> offered;
  std::set<YearOf> offered_years;
  for (const auto& b : inv.buckets) {
    offered.insert(b.key);
    offered_years.insert({b.key.owner, b.key.year});
  }
  const std::set<BucketKey> forced = {{{}, 2023, 1}, {{}, 2019, 4}};
  const auto years = years_to_ask(own(), inv.buckets, forced);
  std::set<YearOf> once;
  for (const auto& y : years) {
    // A sender may answer with month keys where years were asked: the
    // year is still one it offered.
    if (!offered_years.contains(y)) std::abort();
    if (!once.insert(y).second) std::abort();
  }
  const auto months = months_to_list(own(), years, inv.buckets, forced);
  std::set<BucketKey> listed;
  for (const auto& m : months) {
    if (!offered.contains(m)) std::abort();
    if (!listed.insert(m).second) std::abort();
  }
}

void check_header(const rm::FileHeader& h) {
  // The part file's name comes from the hash and the part alone.
  ReplicaItem it;
  it.hash = h.hash;
  it.size = h.size;
  it.rel_path = h.path;
  DeviceId peer;
  peer.bytes.fill(7);
  const auto meta = part_meta(peer, h.part, it, h.size, 0);
  for (const char c : meta.transfer) {
    if (c == '/' || c == '\\' || c == '.' || c == '\0') std::abort();
  }
  if (meta.file_name.find('/') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= qor_net::frame::prefix_size) {
    auto len = qor_net::frame::body_length(rest.first<qor_net::frame::prefix_size>(),
                                           qor_net::frame::max_frame);
    if (!len || *len > rest.size() - qor_net::frame::prefix_size) return 0;
    auto body = rest.subspan(qor_net::frame::prefix_size, *len);
    rest = rest.subspan(qor_net::frame::prefix_size + *len);
    auto map = qor_net::frame::decode_body(body);
    if (!map) continue;
    auto type = qor_transfer::msg::message_type(*map);
    if (!type) continue;
    switch (*type) {
      case rm::kind::inventory:
        if (auto inv = rm::Inventory::from_map(*map)) check_inventory(*inv);
        break;
      case rm::kind::list_page:
        if (auto page = rm::ListPage::from_map(*map)) {
          if (page->items.size() > rm::kMaxListItems) std::abort();
        }
        break;
      case rm::kind::file_header:
        if (body.size() > kMaxHeadFrame) break;
        if (auto h = rm::FileHeader::from_map(*map)) check_header(*h);
        break;
      default: break;
    }
  }
  return 0;
}
