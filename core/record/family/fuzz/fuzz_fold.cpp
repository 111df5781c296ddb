// Fuzzes the rules of version 1 through the fold: the entries are decoded
// (their signatures are the receiving side's concern, not the fold's), the
// first one anchors the family, and every body reaches its rule's readers.
// Folding the same entries in the opposite order must give the same state
// and the same list of entries not applied.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "frames.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/rules/registry.hpp"
#include "qor/record/formats/entry.hpp"

namespace {

using qor_record::entry::Entry;

const qor_record::fold::SharedRegistry& registry() {
  static const qor_record::fold::SharedRegistry r =
      std::make_shared<const qor_record::fold::Registry>(qor_record::rules::register_v1());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Entry> entries;
  for (auto frame : qor_record::fuzz::split_frames({data, size}, 64)) {
    if (auto e = Entry::decode(frame)) entries.push_back(std::move(*e));
  }
  if (entries.empty()) return 0;
  const qor_record::fold::FamilyAnchor anchor{entries.front().hash(), entries.front().family()};

  const auto forward = qor_record::fold::Fold::from_scratch(anchor, registry(), entries);
  std::reverse(entries.begin(), entries.end());
  const auto backward = qor_record::fold::Fold::from_scratch(anchor, registry(), entries);
  if (!(forward.state() == backward.state()) || forward.not_applied() != backward.not_applied() ||
      forward.applied() != backward.applied()) {
    std::abort();
  }
  return 0;
}
