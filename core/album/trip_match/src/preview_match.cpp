/*
 * Pairs trips of photo hashes by handing views of them to the span template, without copying the
 * lists first.
 */
#include "qor/album/trip_match/preview_match.hpp"

namespace qor_album::trip_match {

std::vector<Pair> same_trips(const std::vector<std::vector<qor_record::ids::Hash32>>& first,
                             const std::vector<std::vector<qor_record::ids::Hash32>>& second) {
  using Slice = std::span<const qor_record::ids::Hash32>;
  std::vector<Slice> a(first.begin(), first.end());
  std::vector<Slice> b(second.begin(), second.end());
  // T is named because it cannot be deduced from vectors; the views stay valid as long as both
  // arguments live.
  return same_trips<qor_record::ids::Hash32>(a, b);
}

}  // namespace qor_album::trip_match
