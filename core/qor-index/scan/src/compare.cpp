#include "qor/index/scan/compare.hpp"

#include <algorithm>
#include <unordered_map>

namespace qor_index::scan {
namespace {

bool present(std::uint8_t state) {
  return state == index::file_state::kPresent || state == index::file_state::kChanged;
}

}  // namespace

std::unordered_set<std::string> Prepared::new_paths() const {
  std::unordered_set<std::string> out;
  out.reserve(new_files.size());
  for (const auto& f : new_files) out.insert(f.rel_path);
  return out;
}

std::expected<Prepared, error::IndexError> compare(index::Index& index, Listing listing) {
  std::unordered_map<std::string, index::FileRow> rows;
  const auto take =
      [&](std::optional<std::string_view> under) -> std::expected<void, error::IndexError> {
    auto found = index.files_under(under);
    if (!found) return std::unexpected(std::move(found.error()));
    for (auto& row : *found) {
      std::string key = row.rel_path;
      rows.insert_or_assign(std::move(key), std::move(row));
    }
    return {};
  };
  if (!listing.scope) {
    if (auto r = take(std::nullopt); !r) return std::unexpected(std::move(r.error()));
  } else {
    for (const auto& path : *listing.scope) {
      if (auto r = take(path); !r) return std::unexpected(std::move(r.error()));
    }
  }

  Prepared out;
  out.listed = listing.files.size();
  for (auto& file : listing.files) {
    const auto it = rows.find(file.rel_path);
    if (it == rows.end()) {
      out.new_files.push_back(std::move(file));
      continue;
    }
    index::FileRow row = std::move(it->second);
    rows.erase(it);
    // Size and time alone decide; a row without a hash was never read
    // completely, and a gone or missing row's file is back and read again.
    if (present(row.state) && row.size == file.size && row.mtime_ms == file.mtime_ms && row.hash) {
      out.same.push_back(row.id);
    } else {
      out.changed.emplace_back(std::move(row), std::move(file));
    }
  }
  for (auto& [path, row] : rows) {
    if (present(row.state)) out.gone.push_back(std::move(row));
  }
  // The map's order is arbitrary; the row order is stable from scan to scan.
  std::sort(out.gone.begin(), out.gone.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  out.scope = std::move(listing.scope);
  return out;
}

}  // namespace qor_index::scan
