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
#include "qor/log/entry.hpp"
#include "qor/log/fold/fold.hpp"
#include "qor/log/rules/registry.hpp"

namespace {

using qor_log::entry::Entry;

const qor_log::fold::SharedRegistry& registry() {
  static const qor_log::fold::SharedRegistry r =
      std::make_shared<const qor_log::fold::Registry>(qor_log::rules::register_v1());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Entry> entries;
  for (auto frame : qor_log::fuzz::split_frames({data, size}, 64)) {
    if (auto e = Entry::decode(frame)) entries.push_back(std::move(*e));
  }
  if (entries.empty()) return 0;
  const qor_log::fold::FamilyAnchor anchor{entries.front().hash(), entries.front().family()};

  const auto forward = qor_log::fold::Fold::from_scratch(anchor, registry(), entries);
  std::reverse(entries.begin(), entries.end());
  const auto backward = qor_log::fold::Fold::from_scratch(anchor, registry(), entries);
  if (!(forward.state() == backward.state()) || forward.not_applied() != backward.not_applied() ||
      forward.applied() != backward.applied()) {
    std::abort();
  }
  return 0;
}
