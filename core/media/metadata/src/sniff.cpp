#include <algorithm>
#include <array>
#include <string_view>

#include "qor/media/metadata/head.hpp"
#include "signature.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_view_literals;

// ISO base media brands (bytes 8-11 after "ftyp") that name something more
// specific than a plain MPEG-4 file.
constexpr std::array kThreeGpBrands{"3g2a"sv, "3gp4"sv, "3gp5"sv, "3gp6"sv};
constexpr std::array kAvifBrands{"avis"sv, "avif"sv};
constexpr std::array kHeifBrands{"hevc"sv, "hevx"sv, "heic"sv, "heim"sv,
                                 "heis"sv, "heix"sv, "mif1"sv, "msf1"sv};

template <std::size_t N>
bool is_one_of(std::string_view brand, const std::array<std::string_view, N>& brands) {
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

}  // namespace

std::optional<Sniffed> sniff(std::span<const std::uint8_t> head) {
  const std::size_t n = head.size();
  if (n < 3) return std::nullopt;
  if (starts_with(head, "\xFF\xD8\xFF"sv)) return Sniffed::Jpeg;
  if (n == 3) return std::nullopt;
  // Only four bytes of the PNG signature: enough to tell, and a head cut
  // short after them is still a PNG.
  if (starts_with(head, "\x89PNG"sv)) return Sniffed::Png;
  if (starts_with(head, "GIF8"sv)) return Sniffed::Gif;
  if (starts_with(head, "RIFF"sv) && bytes_at(head, 8, "WEBP"sv)) return Sniffed::Webp;
  if (starts_with(head, "II\x2A\x00"sv) || starts_with(head, "MM\x00\x2A"sv)) return Sniffed::Tiff;
  if (!bytes_at(head, 4, "ftyp"sv) || n < 12) return std::nullopt;
  const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
  if (is_one_of(brand, kThreeGpBrands)) return Sniffed::ThreeGp;
  if (is_one_of(brand, kAvifBrands)) return Sniffed::Avif;
  if (brand == "crx "sv) return Sniffed::Cr3;
  if (is_one_of(brand, kHeifBrands)) return Sniffed::Heif;
  if (brand == "qt  "sv) return Sniffed::QuickTime;
  return Sniffed::Mp4;
}

}  // namespace qor_media::metadata
