/*
 * Reads a camera's make, model and serial number from the start of a photo file. CR3 files go
 * through their own field list, others through the EXIF block, and both results pass through the
 * same trimming, so a text of padding alone counts as absent.
 */
#include <algorithm>

#include "qor/index/media/facts.hpp"
#include "qor/index/media/head.hpp"

namespace qor_index::media {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Drops matching characters from both ends and keeps those in the middle.
template <typename Pred>
void trim(std::string& s, Pred drop) {
  const auto first = std::find_if_not(s.begin(), s.end(), drop);
  s.erase(s.begin(), first);
  while (!s.empty() && drop(s.back())) s.pop_back();
}

// Cameras pad their texts with spaces or NULs, some with both.
std::optional<std::string> clean(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  trim(*s, is_space);
  // The order matters: in "Canon \0\0" the first pass finds no space at the end, this one removes
  // the NULs, and the last removes the space they hid.
  trim(*s, [](char c) { return c == '\0'; });
  trim(*s, is_space);
  if (s->empty()) return std::nullopt;
  return s;
}

// When a tag occurs more than once, the first text wins, even if it is blank.
std::optional<std::string> first_pair(const std::vector<std::pair<std::uint16_t, std::string>>& pairs,
                                      std::uint16_t tag) {
  for (const auto& [t, text] : pairs) {
    if (t == tag) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CameraTags> camera_tags(std::span<const std::uint8_t> head, std::string_view ending) {
  CameraTags tags;
  // Either sign is enough: content sniffed as CR3, or the ending, which must be given in lower
  // case and without its dot. Sniffing sees at most `head_size` bytes, while the readers below get
  // all of `head`.
  if (sniff(head.first(std::min(head.size(), head_size))) == Sniffed::Cr3 || ending == "cr3") {
    const auto pairs = cr3_ascii_fields(head);
    tags = {first_pair(pairs, 0x010F), first_pair(pairs, 0x0110), first_pair(pairs, 0xA431)};
  } else {
    MemorySource src(head);
    const auto tiff = exif::find_exif(src);
    if (!tiff) return std::nullopt;
    tags = {ascii(*tiff, tiff->find(exif::Ifd::Primary, 0x010F)), ascii(*tiff, tiff->find(exif::Ifd::Primary, 0x0110)),
            ascii(*tiff, tiff->find(exif::Ifd::Exif, 0xA431))};
  }
  tags.make = clean(std::move(tags.make));
  tags.model = clean(std::move(tags.model));
  tags.serial = clean(std::move(tags.serial));
  // Callers get either no value or one with at least one text that is not empty.
  if (!tags.make && !tags.model && !tags.serial) return std::nullopt;
  return tags;
}

}  // namespace qor_index::media
