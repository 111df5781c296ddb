#include "qor/media/metadata/listed.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "qor/library/names/names.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kPhotos = 9;
constexpr std::size_t kVideos = 10;
constexpr std::size_t kRaw = 24;

constexpr std::array<std::string_view, kPhotos + kVideos + kRaw> kListed{
    // photos
    "jpg"sv, "jpeg"sv, "png"sv, "heic"sv, "heif"sv, "gif"sv, "webp"sv, "tif"sv, "tiff"sv,
    // videos
    "mp4"sv, "m4v"sv, "mov"sv, "3gp"sv, "3g2"sv, "avi"sv, "mkv"sv, "webm"sv, "mts"sv, "m2ts"sv,
    // camera RAW
    "dng"sv, "cr2"sv, "cr3"sv, "crw"sv, "nef"sv, "nrw"sv, "arw"sv, "srf"sv, "sr2"sv, "raf"sv,
    "orf"sv, "rw2"sv, "pef"sv, "srw"sv, "x3f"sv, "3fr"sv, "iiq"sv, "rwl"sv, "erf"sv, "kdc"sv,
    "dcr"sv, "mrw"sv, "mos"sv, "raw"sv};

constexpr std::span<const std::string_view> kRawTable{kListed.data() + kPhotos + kVideos, kRaw};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a folder name is "Albums" by name key. ASCII names, nearly all of
// them, are compared without the Unicode machinery: for them the key is the
// lower-cased name.
bool is_albums(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return ascii_lowered(name) == "albums";
  static const std::string albums_key = qor_library::names::name_key("Albums");
  return qor_library::names::name_key(name) == albums_key;
}

}  // namespace

std::span<const std::string_view> listed_extensions() { return kListed; }

bool has_listed_ending(std::string_view path) {
  const std::string name = ascii_lowered(last_component(path));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ending = std::string_view(name).substr(dot + 1);
  return std::find(kListed.begin(), kListed.end(), ending) != kListed.end();
}

bool name_is_allowed(std::string_view rel_path) {
  std::size_t components = 0;
  std::string_view first;
  std::string_view rest = rel_path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.') return false;
    if (components++ == 0) first = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The top-level albums folder holds the album copies the library itself
  // makes; a file named "Albums" directly in the library folder is not it.
  if (components >= 2 && is_albums(first)) return false;
  const std::string last = ascii_lowered(last_component(rel_path));
  return last != "desktop.ini" && last != "thumbs.db";
}

std::optional<std::string_view> raw_format(std::string_view ending) {
  const auto it = std::find(kRawTable.begin(), kRawTable.end(), ending);
  if (it == kRawTable.end()) return std::nullopt;
  return *it;
}

}  // namespace qor_media::metadata
