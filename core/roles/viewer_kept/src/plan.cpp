/*
 * Compares the wished albums with the copies the library reports and decides what to fetch and
 * what to drop. Planning first gathers the absent photos by hash, then names each one, tries to
 * place it from a local original and lists the rest for fetching. The unwanted copies are worked
 * out separately from the links, and removal_cap bounds how many may go.
 */
#include "qor/roles/viewer_kept/plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace qor_roles::viewer_kept {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing against kMax - b avoids the sum that could wrap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

Result<KeptPlan> plan_kept(const KeptCopies& library, std::span<const AlbumWish> wishes) {
  auto present = library.kept_copies_present();
  if (!present) return std::unexpected(std::move(present.error()));

  KeptPlan out;
  struct Gathered {
    Hash32 hash;
    std::vector<KeptDest> dests;
  };
  std::vector<Gathered> gathered;
  std::unordered_map<Hash32, std::size_t> at;
  for (const auto& wish : wishes) {
    for (const auto& hash : wish.hashes) {
      if (present->contains({wish.album, hash})) {
        ++out.present;
        continue;
      }
      // The map holds positions, not pointers, because gathered may move its elements as it grows.
      // Wants thus keep the order in which photos were first wished.
      auto [it, fresh] = at.try_emplace(hash, gathered.size());
      if (fresh) gathered.push_back({hash, {}});
      auto& dests = gathered[it->second].dests;
      // An album that lists a photo twice still gets one destination.
      if (std::ranges::none_of(dests, [&](const KeptDest& d) { return d.album == wish.album; }))
        dests.push_back({wish.album, wish.folder});
    }
  }

  for (auto& g : gathered) {
    auto named = library.photo_name_and_size(g.hash);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) {
      ++out.missing;
      continue;
    }
    KeptWant want{g.hash, std::move((*named)->name), (*named)->size, std::move(g.dests)};
    std::uint64_t placed = 0;
    if (auto filled = library.fill_kept_from_here(want)) {
      // A full disk leaves placed at zero, so the photo falls through to the wants; other errors
      // end the plan.
      placed = *filled;
    } else if (filled.error().code() != "disk_full") {
      return std::unexpected(std::move(filled.error()));
    }
    if (placed > 0) {
      out.filled_here = sat_add(out.filled_here, placed);
      continue;
    }
    out.fetch_bytes = sat_add(out.fetch_bytes, want.size);
    out.wants.push_back(std::move(want));
  }
  return out;
}

Result<std::vector<std::pair<std::string, Hash32>>> unwanted_copies(
    const KeptCopies& library, const Kept& kept, std::span<const AlbumWish> wishes) {
  std::set<std::pair<std::string, Hash32>> wanted;
  std::set<std::string, std::less<>> named;
  for (const auto& wish : wishes) {
    named.insert(wish.album);
    if (!kept.albums.contains(wish.album)) continue;
    for (const auto& hash : wish.hashes) wanted.emplace(wish.album, hash);
  }
  auto links = library.kept_links();
  if (!links) return std::unexpected(std::move(links.error()));
  std::vector<std::pair<std::string, Hash32>> out;
  for (const auto& link : *links) {
    const bool album_kept = kept.albums.contains(link.album);
    // A copy in a kept album needs a wish naming that album before it can be unwanted, so an album
    // whose contents are unknown this round loses nothing.
    const bool unwanted =
        !album_kept || (named.contains(link.album) && !wanted.contains({link.album, link.hash}));
    if (!unwanted) continue;
    auto original = library.original_file(link.hash);
    if (!original) return std::unexpected(std::move(original.error()));
    if (!*original) out.emplace_back(link.album, link.hash);
  }
  return out;
}

usb::guard::MassGuard removal_guard(const Library& library) {
  return usb::guard::MassGuard(library.paths().cache / std::string(kRemovalGuardFile),
                               library.safe_fs());
}

std::uint64_t removal_cap(std::uint64_t n) {
  std::uint64_t five = 0;
  // On overflow the product becomes the maximum, which still clamps to 200. Otherwise 419 gives
  // 2095 / 100 = 20 and 420 gives 21.
  if (__builtin_mul_overflow(n, std::uint64_t{5}, &five)) five = kMax;
  return std::clamp<std::uint64_t>(five / 100, 20, 200);
}

}  // namespace qor_roles::viewer_kept
