#include "qor/roles/viewer/kept_cache.hpp"

#include "qor/roles/viewer_kept/kept.hpp"

namespace qor_roles::viewer {

std::set<Hash32> kept_photo_hashes(const Library& library) {
  auto kept = qor_roles::viewer_kept::Kept::load(library);
  return kept ? kept->photo_hashes() : std::set<Hash32>{};
}

std::vector<Hash32> kept_without_original(const Library& library, std::size_t most) {
  std::vector<Hash32> out;
  for (const auto& hash : kept_photo_hashes(library)) {
    if (out.size() >= most) break;
    // A lookup that failed is fetched all the same: the fetch tells what
    // is wrong. One that found the cached original marked it used now.
    auto here = library.local_original(hash);
    if (!here || !*here) out.push_back(hash);
  }
  return out;
}

std::optional<CacheCut> cut_cache_to_limit(const Library& library) {
  const auto keep = kept_photo_hashes(library);
  const auto limit = cache_limit_bytes(library.settings().view_cache_gb);
  auto cut = library.evict_cache(limit, keep);
  if (!cut) return std::nullopt;
  return CacheCut{cut->files, cut->bytes};
}

}  // namespace qor_roles::viewer
