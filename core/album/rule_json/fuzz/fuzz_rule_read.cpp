// Rule slots as another device's entries could leave them: any CBOR value
// under the trip rule's and a condition rule's keys. Reading never fails,
// gives the same on a second run, and a version in 1 to 2^53 - 1 once
// anything is stored.
//
// Input: frames of a two-byte big-endian length and the bytes, in pairs: a
// key text, then its CBOR value.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "qor/album/rule_json/rules.hpp"
#include "qor/cbor/decode.hpp"

namespace {

using namespace qor_album::rule_json;
using fuzz::check;

bool frame(std::span<const std::uint8_t>& in, std::span<const std::uint8_t>& out) {
  if (in.size() < 2) return false;
  const std::size_t n = (std::size_t{in[0]} << 8) | in[1];
  if (in.size() < 2 + n) return false;
  out = in.subspan(2, n);
  in = in.subspan(2 + n);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size), key, value;
  qor_record::state::State state;
  std::uint8_t n = 0;
  while (frame(in, key) && frame(in, value)) {
    auto decoded = qor_cbor::decode(value);
    if (!decoded) continue;
    qor_record::entry::OrderKey at;
    at.wall = ++n;
    qor_record::ids::Hash32 entry;
    entry.bytes.fill(n);
    state.set("rule/" + std::string(key.begin(), key.end()), std::move(*decoded), at, entry);
  }
  const auto trip = read(state);
  check(read(state) == trip);
  const bool any = state.contains(def_key(kTripRuleId)) ||
                   !state.with_prefix(setting_prefix(kTripRuleId)).empty();
  check(any ? trip.version >= 1 && trip.version < (1ULL << 53) : trip.version == 0);
  const auto rules = read_advanced(state);
  check(read_advanced(state) == rules);
  for (const auto& r : rules) check(r.version >= 1 && r.version < (1ULL << 53));
  (void)to_json(trip.settings);
  for (const auto& r : rules) (void)advanced_json(r);
  return 0;
}
