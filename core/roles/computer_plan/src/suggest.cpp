/*
 * Works out which roles a computer's disk can take. `suggest` adds the disk guard's reserve to the
 * whole library for the two full copies and to half a percent of it for the Viewer, then compares
 * each sum with the free bytes. Sums saturate instead of wrapping, so a huge library cannot look
 * small. `option` and `fits` search the finished list, and a role absent from it does not fit.
 */
#include "qor/roles/computer_plan/suggest.hpp"

#include <limits>

#include "qor/library/diskguard/reserve.hpp"

namespace qor_roles::computer_plan::suggest {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Half a percent, rounded up to a whole byte; the product saturates.
std::uint64_t viewer_share(std::uint64_t library) {
  std::uint64_t product = 0;
  // 1,001 bytes give 5,005, then 5 with a remainder, so 6.
  if (__builtin_mul_overflow(library, std::uint64_t{5}, &product)) product = kMax;
  return product / 1000 + (product % 1000 != 0 ? 1 : 0);
}

}  // namespace

bool RoleSuggestion::fits(Role role) const {
  const auto o = option(role);
  return o && o->fits;
}

std::optional<RoleOption> RoleSuggestion::option(Role role) const {
  for (const auto& o : options) {
    if (o.role == role) return o;
  }
  return std::nullopt;
}

RoleSuggestion suggest(std::uint64_t total_bytes, std::uint64_t free_bytes, bool has_library_size,
                       std::uint64_t library_bytes,
                       const qor_library::qordir::DiskGuardSettings& settings) {
  const std::uint64_t reserve = qor_library::diskguard::reserve_for(total_bytes, settings);
  const std::uint64_t library = has_library_size ? library_bytes : 0;
  const std::uint64_t full = sat_add(library, reserve);
  // With an unknown size `full` is only the reserve, so the flag must be tested as well.
  const bool whole_fits = has_library_size && free_bytes >= full;
  const std::uint64_t viewer_needs = sat_add(viewer_share(library), reserve);

  RoleSuggestion out;
  out.options = {
      {full, Role::photo_home, whole_fits},
      {full, Role::mirror, whole_fits},
      {viewer_needs, Role::viewer, free_bytes >= viewer_needs},
  };
  out.free_bytes = free_bytes;
  out.library_bytes = library;
  out.suggested = whole_fits ? Role::mirror : Role::viewer;
  return out;
}

}  // namespace qor_roles::computer_plan::suggest
