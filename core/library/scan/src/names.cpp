// Raw names into the index's text form, and the listing's small helpers.

#include <array>
#include <unordered_set>

#include "named.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::scan {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool skip_top(std::string_view name) {
  // Every name here is ASCII, so comparing the raw bytes is comparing the
  // decoded text: a replaced byte can never match.
  if (name == ".qor") return true;
  static constexpr std::array<std::string_view, 6> kSystem = {
      "$RECYCLE.BIN", "System Volume Information", "lost+found",
      ".fseventsd",   ".Spotlight-V100",           ".Trashes"};
  for (const auto s : kSystem) {
    if (ascii_iequal(name, s)) return true;
  }
  return false;
}

namespace detail {

Named child(const Named& parent, std::string_view name) {
  Named n;
  const std::string text = qor_text::nfc(qor_text::to_valid_utf8(name));
  // A bad byte became U+FFFD, or the name was not composed.
  n.differs = parent.differs || text != name;
  n.rel = parent.top() ? text : parent.rel + "/" + text;
  n.raw = parent.top() ? std::string(name) : parent.raw + "/" + std::string(name);
  return n;
}

Named named(std::span<const std::string> raw) {
  Named n;
  for (const auto& c : raw) n = child(n, c);
  return n;
}

DiskFile file_at(std::filesystem::path path, const Named& n, std::int64_t mtime_ms,
                 std::uint64_t size, const qor_library::owners::EffectiveFolders& folders) {
  DiskFile f;
  f.rel_path = n.rel;
  f.path = std::move(path);
  if (n.differs) f.disk_name.emplace(n.raw.begin(), n.raw.end());
  f.area = area_of(f.rel_path, folders);
  f.size = size;
  f.mtime_ms = mtime_ms;
  return f;
}

}  // namespace detail

std::string rel_path_of(std::span<const std::string> raw) { return detail::named(raw).rel; }

std::vector<std::string> normal_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

DiskFile disk_file(const std::filesystem::path& root, std::span<const std::string> raw,
                   std::int64_t mtime_ms, std::uint64_t size,
                   const qor_library::owners::EffectiveFolders& folders) {
  std::filesystem::path path = root;
  for (const auto& c : raw) path /= c;
  return detail::file_at(std::move(path), detail::named(raw), mtime_ms, size, folders);
}

void Listing::put_back(std::span<const Leftover> kept) {
  // The listing holds one file per relative path, as the index does: a
  // leftover whose name composes to a listed file's path stays out.
  std::unordered_set<std::string> listed;
  for (const auto& f : files) listed.insert(f.rel_path);
  for (const auto& l : kept) {
    if (l.file && listed.insert(l.file->rel_path).second) files.push_back(*l.file);
  }
}

}  // namespace qor_library::scan
