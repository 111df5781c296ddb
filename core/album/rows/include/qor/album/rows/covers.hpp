#pragma once
// The cover of an album: one fixed choice among its photos, so that every
// computer and every recompute shows the same cover, preferring photos over
// videos and a preview already made over one still missing.

#include <functional>
#include <optional>
#include <span>

#include "qor/record/formats/ids.hpp"

namespace qor_album::rows {

struct CoverCandidate {
  bool is_video = false;
  bool own_place = false;  // in the album by its own position, not an estimate
  bool known = true;       // in the photo index
  qor_record::ids::Hash32 hash;

  bool operator==(const CoverCandidate&) const = default;
};

// Whether a photo's preview exists.
using ReadyTest = std::function<bool(const qor_record::ids::Hash32&)>;

// The candidate with the smallest key (video, not known-and-ready, not own
// place, hash bytes; false before true); the first of equal keys. None for
// an empty list.
std::optional<qor_record::ids::Hash32> pick_cover(std::span<const CoverCandidate> candidates,
                                                  const ReadyTest& ready);

}  // namespace qor_album::rows
