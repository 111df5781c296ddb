#pragma once
// A path below the photo folder in both its forms, built one component at
// a time as the walk descends, so that each name is decoded and composed
// once rather than once for every file below it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qor/library/owners/effective.hpp"
#include "qor/library/scan/listing.hpp"

namespace qor_library::scan::detail {

struct Named {
  std::string rel;  // index form
  std::string raw;  // as listed, joined with "/"
  // Some component's raw bytes differ from its index form.
  bool differs = false;
  bool top() const { return raw.empty(); }
};

Named named(std::span<const std::string> raw);
Named child(const Named& parent, std::string_view name);

DiskFile file_at(std::filesystem::path path, const Named& n, std::int64_t mtime_ms,
                 std::uint64_t size, const qor_library::owners::EffectiveFolders& folders);

}  // namespace qor_library::scan::detail
