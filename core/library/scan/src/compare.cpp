#include "qor/library/scan/compare.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor_library::scan {
namespace {

bool present(std::uint8_t state) {
  return state == qor_library::index::file_state::kPresent ||
         state == qor_library::index::file_state::kChanged;
}

}  // namespace

std::unordered_set<std::string> Prepared::new_paths() const {
  std::unordered_set<std::string> out;
  out.reserve(new_files.size());
  for (const auto& f : new_files) out.insert(f.rel_path);
  return out;
}

std::expected<Prepared, qor_files::error::IndexError> compare(qor_library::index::Index& index,
                                                              Listing listing) {
  // The rows stay where they were read; the map only points into them, so
  // that an unchanged file costs one lookup and no copy.
  std::vector<qor_library::index::FileRow> rows;
  if (!listing.scope) {
    auto found = index.files_under(std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    rows = std::move(*found);
  } else {
    for (const auto& path : *listing.scope) {
      auto found = index.files_under(path);
      if (!found) return std::unexpected(std::move(found.error()));
      rows.insert(rows.end(), std::make_move_iterator(found->begin()),
                  std::make_move_iterator(found->end()));
    }
  }
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(rows.size());
  // Scopes may overlap: the row read last wins, as it always has.
  for (std::size_t i = 0; i < rows.size(); ++i) by_path.insert_or_assign(rows[i].rel_path, i);

  Prepared out;
  out.listed = listing.files.size();
  std::vector<bool> met(rows.size(), false);
  for (auto& file : listing.files) {
    const auto it = by_path.find(file.rel_path);
    if (it == by_path.end() || met[it->second]) {
      out.new_files.push_back(std::move(file));
      continue;
    }
    met[it->second] = true;
    qor_library::index::FileRow& row = rows[it->second];
    // Size and time alone decide; a row without a hash was never read
    // completely, and a gone or missing row's file is back and read again.
    if (present(row.state) && row.size == file.size && row.mtime_ms == file.mtime_ms && row.hash) {
      out.same.push_back(row.id);
    } else {
      out.changed.emplace_back(std::move(row), std::move(file));
    }
  }
  for (const auto& [path, i] : by_path) {
    if (!met[i] && present(rows[i].state)) out.gone.push_back(std::move(rows[i]));
  }
  // The map's order is arbitrary; the row order is stable from scan to scan.
  std::sort(out.gone.begin(), out.gone.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  out.scope = std::move(listing.scope);
  return out;
}

}  // namespace qor_library::scan
