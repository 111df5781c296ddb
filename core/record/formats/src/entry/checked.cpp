#include "qor/record/formats/checked.hpp"

#include <algorithm>

#include "qor/record/formats/parallel.hpp"

namespace qor_record::entry {
namespace {

// Entries one thread checks in a row before taking more: at most 64, so
// that the threads rarely meet at the counter, and fewer for a short batch
// (a peer's holds up to 1,000), so that each thread takes about eight turns
// and none is left with the last of a few long ones while the others wait;
// at least 8. Fewer than 64 stay on the caller's thread: their checks take
// little more than starting the threads would.
std::size_t entries_per_turn(std::size_t n) {
  if (n < 64) return 64;
  return std::clamp<std::size_t>(n / (8 * parallel::max_threads()), 8, 64);
}

}  // namespace

std::vector<CheckedBytes> decode_checked(std::span<const std::span<const std::uint8_t>> frames,
                                         const NeedsSignature& needs) {
  std::vector<CheckedBytes> out(frames.size());
  parallel::for_each_index(frames.size(), entries_per_turn(frames.size()), [&](std::size_t i) {
    CheckedBytes& c = out[i];
    c.decoded = Entry::decode(frames[i]);
    if (!*c.decoded) return;
    const Entry& e = **c.decoded;
    if (!needs || needs(e)) c.signed_ok = e.signature_valid();
  });
  return out;
}

}  // namespace qor_record::entry
