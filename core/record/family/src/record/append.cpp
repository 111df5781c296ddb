// Writing this device's entries. Everything is built, signed and checked
// before anything is written, the storage is written before memory, and a
// list goes to the storage in one call, so a failure at any point leaves
// the record and its storage as they were.

#include <limits>

#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::record {
namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();

std::uint64_t frame_size(const Entry& e) { return logfile::kFrameLengthSize + e.bytes().size(); }

}  // namespace

std::expected<std::vector<Entry>, AppendError> FamilyRecord::append(
    const crypto::Signer& signer, std::span<const body::Item> entries,
    const qor_clock::Clock& clock) {
  const DeviceId pk{signer.public_key()};
  if (entries.empty()) return std::unexpected(AppendError::no_entries());
  // While own entries are missing, a new one would reuse a number that a peer already holds: with
  // a chain ending at 5 and a peer that has 8, the next entry here would again be 6.
  if (pk == identity_.me && own_lost_) return std::unexpected(AppendError::own_log_waits());
  if (pk != identity_.me && identity_.phone_mode)
    return std::unexpected(AppendError::phone_own_log_only());
  auto built = build(signer, entries, clock);
  if (!built) return std::unexpected(built.error());
  // Copied out first, because store_built moves the built entries into the chain.
  std::vector<Entry> out = built->entries;
  if (auto stored = store_built(pk, *std::move(built)); !stored)
    return std::unexpected(stored.error());
  return out;
}

// Changes no member, so an error halfway through a list needs no undoing. Each entry links to the
// one before it through last, which starts at the end of the stored chain and then follows the
// entries built here.
std::expected<FamilyRecord::Built, AppendError> FamilyRecord::build(
    const crypto::Signer& signer, std::span<const body::Item> entries,
    const qor_clock::Clock& clock) const {
  const DeviceId pk{signer.public_key()};
  // Starts from the latest time of all authors, not just of this chain, so that a new entry also
  // sorts after what other devices wrote.
  hlc::Hlc at = latest_hlc_;
  std::optional<Entry> last;
  if (auto it = chains_.find(pk); it != chains_.end() && !it->second.empty())
    last = it->second.back();

  Built out;
  for (const auto& [type, body] : entries) {
    // Read anew for every entry; the counter carries a clock that stands
    // still or steps back, so every new entry is later than all held.
    const std::uint64_t t = clock.wall_ms();
    // With the latest at {1000, 3}, a clock reading of 1001 gives {1001, 0}, while 1000 or 900
    // gives {1000, 4}.
    if (t > at.wall_ms) {
      at = {t, 0};
    } else if (at.counter == kMaxCounter) {
      return std::unexpected(AppendError::clock_error(hlc::HlcError::counter_used_up(at.wall_ms)));
    } else {
      ++at.counter;
    }
    // Tests the time the entry will carry, not the clock reading: a clock that is too early still
    // passes when a held entry already lies past the floor.
    if (at.wall_ms < hlc::kClockFloorMs) {
      return std::unexpected(AppendError::clock_error(hlc::HlcError::wall_clock_too_early(t)));
    }

    entry::UnsignedEntry u;
    u.family = identity_.family;
    u.author = pk;
    // The first entry of a log gets 1. At the maximum the number stays where it is instead of
    // wrapping round to 0.
    u.seq = last ? (last->seq() == kMaxSeq ? kMaxSeq : last->seq() + 1) : 1;
    if (last) u.prev = last->hash();
    u.hlc = at;
    u.type = type;
    u.body = body;
    auto signed_entry = u.sign(signer);
    if (!signed_entry) return std::unexpected(AppendError::build_failed(signed_entry.error()));
    const Entry& e = *signed_entry;

    // As a receiver would check it.
    using entry::Check;
    std::optional<Check> failed;
    if (e.family() != identity_.family) {
      failed = Check::other_family;
    } else if (e.author() != pk) {
      failed = Check::other_author;
    } else if (e.seq() != u.seq) {
      failed = Check::wrong_seq;
    } else if (e.prev() != u.prev) {
      failed = Check::wrong_prev;
    } else if (e.hlc().wall_ms < hlc::kClockFloorMs || (last && !(e.hlc() > last->hlc()))) {
      failed = Check::clock;
    } else if (!e.signature_valid()) {
      failed = Check::signature;
    }
    if (failed) return std::unexpected(AppendError::check_failed(*failed));

    out.entries.push_back(e);
    last = e;
  }
  // The time of the last entry built, which store_built takes over only once the storage has
  // accepted the list.
  out.last = at;
  return out;
}

std::expected<void, AppendError> FamilyRecord::store_built(const DeviceId& author, Built built) {
  // Counted from memory: the log file is the header plus one frame per entry.
  std::uint64_t size = logfile::kHeaderSize;
  auto chain = chains_.find(author);
  if (chain != chains_.end()) {
    for (const auto& e : chain->second) size += frame_size(e);
  }
  for (const auto& e : built.entries) size += frame_size(e);
  // The whole log counts, old frames and new, and a log of exactly kLogCap bytes is still
  // accepted.
  if (size > kLogCap) return std::unexpected(AppendError::log_full());

  if (auto r = storage_->append(identity_.family, author, built.entries); !r) {
    return std::unexpected(AppendError::storage_failed(r.error()));
  }

  latest_hlc_ = std::max(latest_hlc_, built.last);
  // The chain of a new author is created only after the storage succeeded, so a failed write
  // leaves no empty chain behind.
  if (chain == chains_.end()) chain = chains_.try_emplace(author).first;
  auto& entries = chain->second;
  const std::size_t first_new = entries.size();
  entries.insert(entries.end(), std::make_move_iterator(built.entries.begin()),
                 std::make_move_iterator(built.entries.end()));
  // Pointers are taken after the insert, since a growing vector may move its entries and leave
  // earlier pointers dangling.
  std::vector<const Entry*> added;
  for (std::size_t i = first_new; i < entries.size(); ++i) added.push_back(&entries[i]);
  fold_new(added);
  return {};
}

std::expected<Entry, AppendError> FamilyRecord::append_leave(const crypto::Signer& signer,
                                                             const qor_clock::Clock& clock) {
  const DeviceId pk{signer.public_key()};
  if (pk != identity_.me) return std::unexpected(AppendError::phone_own_log_only());
  // append does not look at membership, so a device that has already left is stopped here.
  if (!state().is_member(identity_.me)) return std::unexpected(AppendError::not_member());
  const auto own = log(identity_.me);
  // Must follow the same steps as build, because the body names the number this very entry will
  // get: 1 in an empty log, 8 after an entry with 7.
  const std::uint64_t n =
      own.empty() ? 1 : (own.back().seq() == kMaxSeq ? kMaxSeq : own.back().seq() + 1);
  const body::Item item = body::DeviceRemoved{identity_.me, body::reason::kLeft, n}.item();
  auto written = append(signer, std::span(&item, 1), clock);
  if (!written) return std::unexpected(written.error());
  // One item went in, so a successful append returns exactly one entry.
  return written->front();
}

}  // namespace qor_record::record
