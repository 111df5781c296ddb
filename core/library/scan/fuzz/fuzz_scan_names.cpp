// Raw names from a folder listing (any bytes but "/" and NUL) into the
// index's text form: the text is always well-formed and composed, the raw
// bytes are kept exactly when they differ, and the path on disk is the raw
// one. Scope paths from outside keep only plain names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/library/scan/listing.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor_library::scan;
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> raw;
  std::string cur;
  for (const char c : input) {
    if (c == '/') {
      if (!cur.empty()) raw.push_back(std::move(cur));
      cur.clear();
    } else if (c != '\0') {
      cur += c;
    }
  }
  if (!cur.empty()) raw.push_back(std::move(cur));
  if (raw.empty()) return 0;

  static const qor_library::owners::EffectiveFolders none;
  const DiskFile f = disk_file("/lib", raw, 0, 0, none);
  check(qor_text::is_valid_utf8(f.rel_path));
  check(qor_text::nfc(f.rel_path) == f.rel_path);
  check(f.rel_path == rel_path_of(raw));
  std::string joined;
  bool differs = false;
  std::filesystem::path p = "/lib";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) joined += '/';
    joined += raw[i];
    p /= raw[i];
    differs = differs || !qor_text::is_valid_utf8(raw[i]) || qor_text::nfc(raw[i]) != raw[i];
  }
  check(f.disk_name.has_value() == differs);
  if (f.disk_name) check(std::string(f.disk_name->begin(), f.disk_name->end()) == joined);
  check(f.path == p);
  check(f.area == 2 || f.area == 6);
  check(place_of(f.rel_path, none));
  check(!people_by_folders(f.rel_path, none).first.has_value());

  for (const auto& c :
       normal_components(std::filesystem::path(input.substr(0, input.find('\0'))))) {
    check(!c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos);
  }
  return 0;
}
