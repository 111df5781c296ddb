#pragma once
// Batches of encoded entries and lines of one author's chain for the
// receive tests: entries after any predecessor hash, at any clock, of any
// type, so that forks, gaps and rivals can be built on purpose.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/record/family/record/receive_report.hpp"
#include "record_fixture.hpp"

namespace qor_record::testing {

using Batch = std::vector<std::vector<std::uint8_t>>;
using Place = std::pair<ids::DeviceId, std::uint64_t>;
using Places = std::vector<Place>;

inline constexpr std::uint64_t kNoteType = fold::testing::code::kNote;    // not a membership type
inline constexpr std::uint64_t kAddedType = fold::testing::code::kAdded;  // a membership type

inline Batch batch_of(std::span<const entry::Entry> entries) {
  Batch out;
  for (const auto& e : entries) out.emplace_back(e.bytes().begin(), e.bytes().end());
  return out;
}
inline Batch batch_of(std::initializer_list<entry::Entry> entries) {
  return batch_of(std::span<const entry::Entry>(entries.begin(), entries.size()));
}

// One signed entry at `seq` naming `prev`.
inline entry::Entry entry_at(const TestSigner& s, std::uint64_t seq,
                             std::optional<ids::Hash32> prev, hlc::Hlc clock,
                             std::uint64_t type = kNoteType, std::string tag = "x",
                             ids::FamilyId family = test_family()) {
  entry::UnsignedEntry u;
  u.body = type == kAddedType ? fold::testing::added_body(s.id(), 3)
                              : fold::testing::note_body(tag, seq);
  if (type == kAddedType) u.body.insert(5, tag);  // keeps rivals' hashes apart
  u.family = family;
  u.author = s.id();
  u.seq = seq;
  u.prev = prev;
  u.hlc = clock;
  u.type = type;
  auto e = u.sign(s);
  if (!e) throw std::runtime_error(e.error().message());
  return *e;
}

// A line of entries `from`..`to` continuing `before` (none: from seq 1),
// one millisecond apart after `wall`; `types` picks each entry's type.
inline std::vector<entry::Entry> line(const TestSigner& s, const entry::Entry* before,
                                      std::uint64_t count, std::uint64_t wall,
                                      const std::string& tag = "x",
                                      std::function<std::uint64_t(std::uint64_t)> types = {}) {
  std::vector<entry::Entry> out;
  std::optional<ids::Hash32> prev;
  std::uint64_t seq = 1;
  if (before) {
    prev = before->hash();
    seq = before->seq() + 1;
  }
  for (std::uint64_t i = 0; i < count; ++i, ++seq) {
    const std::uint64_t type = types ? types(seq) : kNoteType;
    out.push_back(entry_at(s, seq, prev, {wall + i, 0}, type, tag));
    prev = out.back().hash();
  }
  return out;
}

inline std::vector<std::uint64_t> seqs(std::span<const entry::Entry> entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq());
  return out;
}

inline Places places(const ids::DeviceId& d, std::initializer_list<std::uint64_t> s) {
  Places out;
  for (auto n : s) out.emplace_back(d, n);
  return out;
}

}  // namespace qor_record::testing
