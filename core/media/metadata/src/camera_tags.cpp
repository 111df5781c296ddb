/*
 * Gives a camera's make, model and serial number from the leading bytes of a file. CR3 files go
 * through the flat list of cr3_ascii_fields, others through find_exif on an in-memory source, and
 * both results pass through clean.
 */
#include <algorithm>

#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/head.hpp"
#include "qor/text/properties.hpp"

namespace qor_media::metadata {
namespace {

// Cameras pad their texts with spaces or NULs, some with both.
std::optional<std::string> clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view v = qor_text::trim_white_space(*s);
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  // Dropping NULs can uncover more spaces: "X", space, NUL loses the NUL above and the space only
  // here.
  v = qor_text::trim_white_space(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_pair(
    const std::vector<std::pair<std::uint16_t, std::string>>& pairs, std::uint16_t tag) {
  for (const auto& [t, text] : pairs) {
    if (t == tag) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CameraTags> camera_tags(std::span<const std::uint8_t> head, std::string_view ending) {
  CameraTags tags;
  // The min keeps first() in range for a short head. The ending "cr3" is enough by itself,
  // whatever sniff makes of the bytes.
  if (sniff(head.first(std::min(head.size(), head_size))) == Sniffed::Cr3 || ending == "cr3") {
    const auto pairs = cr3_ascii_fields(head);
    tags = {first_pair(pairs, 0x010F), first_pair(pairs, 0x0110), first_pair(pairs, 0xA431)};
  } else {
    MemorySource src(head);
    const auto tiff = exif::find_exif(src);
    if (!tiff) return std::nullopt;
    tags = {ascii(*tiff, tiff->find(exif::Ifd::Primary, 0x010F)),
            ascii(*tiff, tiff->find(exif::Ifd::Primary, 0x0110)),
            ascii(*tiff, tiff->find(exif::Ifd::Exif, 0xA431))};
  }
  tags = {clean(tags.make), clean(tags.model), clean(tags.serial)};
  // Tags that hold nothing but padding count as absent, so a result has at least one text.
  if (!tags.make && !tags.model && !tags.serial) return std::nullopt;
  return tags;
}

}  // namespace qor_media::metadata
