#include "qor/log/checked.hpp"

#include "qor/log/parallel.hpp"

namespace qor_log::entry {
namespace {

// Entries one thread checks in a row before taking more: enough that the
// threads rarely meet at the counter, few enough that a short batch still
// spreads over several.
constexpr std::size_t kEntriesPerTurn = 64;

}  // namespace

std::vector<CheckedBytes> decode_checked(std::span<const std::span<const std::uint8_t>> frames,
                                         const NeedsSignature& needs) {
  std::vector<CheckedBytes> out(frames.size());
  parallel::for_each_index(frames.size(), kEntriesPerTurn, [&](std::size_t i) {
    CheckedBytes& c = out[i];
    c.decoded = Entry::decode(frames[i]);
    if (!*c.decoded) return;
    const Entry& e = **c.decoded;
    if (!needs || needs(e)) c.signed_ok = e.signature_valid();
  });
  return out;
}

}  // namespace qor_log::entry
