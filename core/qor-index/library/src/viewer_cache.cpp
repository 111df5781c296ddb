/*
 * Builds the path at which a cached original lies, from its hash and the ending of its original
 * name. The name supplies nothing but that ending, and only if it is short and plain.
 */
#include "qor/index/library/viewer_cache.hpp"

#include "inner.hpp"

namespace qor_index::library {

namespace viewer {

// "IMG.JPG" gives ".jpg" and "a.tar.gz" gives ".gz"; "IMG" and "IMG." give an empty text, so the
// cached file then has no ending.
std::string cache_ext(std::string_view file_name) {
  constexpr std::size_t kLongest = 16;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view tail = file_name.substr(dot + 1);
  if (tail.empty() || tail.size() > kLongest) return {};
  std::string ext = ".";
  for (char c : tail) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z',
               digit = c >= '0' && c <= '9';
    // One other character drops the whole ending, which keeps separators and spaces out of the
    // path.
    if (!lower && !upper && !digit) return {};
    ext += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return ext;
}

std::filesystem::path cache_file(const std::filesystem::path& cache_folder,
                                 const qor_log::ids::Hash32& hash, std::string_view original_name) {
  const std::string text = hash.text();
  // The first two characters of the hash text name a sub-folder, which spreads the files out.
  return cache_folder / "originals" / text.substr(0, 2) / (text + cache_ext(original_name));
}

}  // namespace viewer

std::filesystem::path Library::cache_path(const qor_log::ids::Hash32& hash,
                                          std::string_view original_name) const {
  return viewer::cache_file(inner_->paths.cache, hash, original_name);
}

}  // namespace qor_index::library
