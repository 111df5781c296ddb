// Album states as another device's record could hold them (album keys and
// their CBOR values, folded by the record's own reader) applied to a fixed
// set of photos and trip rows: the rows come out in the final order, with
// unique ids, only known photos and none empty, and alike on a second run.
//
// Input: frames of a two-byte big-endian length and the bytes, in pairs: a
// key text, then its CBOR value.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "qor/album/edits/edits.hpp"
#include "qor/cbor/decode.hpp"

namespace {

using qor_album::edits::Catalogue;
using qor_album::edits::Hash32;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kStart = 1'719'792'000'000;  // 2024-07-01

Hash32 photo(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

// Twelve photos, two a day, in three trips of two days.
const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue c;
    for (std::uint8_t n = 1; n <= 12; ++n) {
      c.known[photo(n)] = {qor_record::ids::PersonId{},
                           n,
                           kStart + (n - 1) / 2 * kDay + n * 1000,
                           n % 4 == 0,
                           n % 4 != 0,
                           n == 5,
                           n % 3 != 0};
    }
    c.date_of = [](std::int64_t index, std::int64_t ms) {
      return std::to_string(index) + ":" + std::to_string(ms);
    };
    return c;
  }();
  return c;
}

std::vector<qor_album::rows::AlbumRow> trip_rows() {
  std::vector<qor_album::rows::AlbumRow> rows(3);
  for (std::uint8_t t = 0; t < 3; ++t) {
    auto& r = rows[t];
    r.id = "alb:rule-trips:" + std::to_string(t);
    r.kind = "trip";
    for (std::uint8_t n = 1 + 4 * t; n <= 4 + 4 * t; ++n)
      r.photos.push_back({photo(n), n % 4 == 0});
    catalogue().refresh(r);
  }
  qor_album::rows::sort_rows(rows);
  return rows;
}

std::vector<qor_album::rows::AlbumRow> run(const qor_album::edits::States& states,
                                           std::span<const std::pair<std::int64_t, Hash32>> all) {
  auto rows = trip_rows();
  qor_album::edits::match_ids(rows, states);
  qor_album::edits::apply_edits(rows, states, catalogue(), all);
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::span<const std::uint8_t>> frames;
  while (in.size() >= 2 && frames.size() < 128) {
    const std::size_t len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    frames.push_back(in.subspan(2, len));
    in = in.subspan(2 + len);
  }
  qor_record::state::State state;
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    auto value = qor_cbor::decode(frames[i + 1]);
    if (!value) continue;
    state.set(std::string(frames[i].begin(), frames[i].end()), std::move(*value), {});
  }
  const auto folded = state.album_edits();
  const qor_album::edits::States states(folded.begin(), folded.end());

  std::vector<std::pair<std::int64_t, Hash32>> all;
  for (const auto& [hash, k] : catalogue().known) all.emplace_back(k.capture_ms, hash);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second.bytes) < std::pair(b.first, b.second.bytes);
  });

  const auto rows = run(states, all);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!ids.insert(r.id).second || r.photos.empty()) std::abort();
    for (const auto& [hash, estimated] : r.photos) {
      if (!catalogue().known.contains(hash)) std::abort();
    }
    if (i > 0) {
      const auto& p = rows[i - 1];
      if (p.start_ms < r.start_ms || (p.start_ms == r.start_ms && !(p.id < r.id))) std::abort();
    }
  }
  if (!(run(states, all) == rows)) std::abort();
  return 0;
}
