#include <array>
#include <string_view>

#include "qor/media/metadata/head.hpp"
#include "qor/text/utf8.hpp"
#include "signature.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_view_literals;

// How a byte string fails to be UTF-8, if it does.
enum class Utf8End { Valid, Bad, Cut };

struct Utf8Check {
  Utf8End end;
  std::size_t valid_len;  // bytes before the first character that is bad or cut
};

// Like a strict decoder, but telling a sequence broken inside the text from
// one that is only cut off by the end of the head: a 32-byte head of a text
// file often ends in the middle of a character.
Utf8Check check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // no overlong forms
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return {Utf8End::Bad, i};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return {Utf8End::Cut, i};
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return {Utf8End::Bad, i};
    }
    i += len;
  }
  return {Utf8End::Valid, i};
}

bool all_text_chars(std::string_view valid) {
  for (std::size_t i = 0; i < valid.size();) {
    const auto d = qor_text::decode_at(valid, i);
    if (!is_text_char(d.scalar)) return false;
    i += d.length;
  }
  return true;
}

HeadJudgement text_test(std::span<const std::uint8_t> head) {
  if (starts_with(head, "\xFF\xFE"sv) || starts_with(head, "\xFE\xFF"sv))
    return HeadJudgement::NotMedia;
  std::string_view s(reinterpret_cast<const char*>(head.data()), head.size());
  if (s.starts_with("\xEF\xBB\xBF"sv)) s.remove_prefix(3);
  const Utf8Check c = check_utf8(s);
  if (c.end == Utf8End::Bad) return HeadJudgement::Unsure;
  return all_text_chars(s.substr(0, c.valid_len)) ? HeadJudgement::NotMedia : HeadJudgement::Unsure;
}

// Heads of media formats the facts reader does not read but which are
// surely photos or videos.
bool other_media(std::span<const std::uint8_t> head) {
  return starts_with(head, "\x1A\x45\xDF\xA3"sv)                          // Matroska, WebM
         || (starts_with(head, "RIFF"sv) && bytes_at(head, 8, "AVI "sv))  //
         || starts_with(head, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv)       // ASF
         || starts_with(head, "FUJIFILM"sv)                               // Fujifilm RAW
         || starts_with(head, "\x00\x00\x01\xBA"sv);                      // MPEG program stream
}

constexpr std::array kNotMedia{
    "%PDF-"sv,
    "PK\x03\x04"sv,
    "PK\x05\x06"sv,
    "MZ"sv,
    "\x7F"
    "ELF"sv,
    "Rar!"sv,
    "7z\xBC\xAF\x27\x1C"sv,
    "\x1F\x8B\x08"sv,
    "SQLite format 3\0"sv,
    "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv,
    "{\\rtf"sv,
    "ID3"sv,
    "OggS"sv,
    "fLaC"sv,
};

bool not_media(std::span<const std::uint8_t> head) {
  for (const auto sig : kNotMedia) {
    if (starts_with(head, sig)) return true;
  }
  return starts_with(head, "RIFF"sv) && bytes_at(head, 8, "WAVE"sv);
}

}  // namespace

bool is_text_char(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return true;
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

HeadJudgement judge_head(std::span<const std::uint8_t> head) {
  if (sniff(head)) return HeadJudgement::Media;
  const std::size_t n = head.size();
  if (n == 0) return HeadJudgement::Unsure;
  if (n == 2 || n == 3) {
    if (starts_with(head, "MZ"sv) || starts_with(head, "\x1F\x8B\x08"sv) ||
        starts_with(head, "ID3"sv)) {
      return HeadJudgement::NotMedia;
    }
  } else if (n >= 4) {
    if (other_media(head)) return HeadJudgement::Media;
    if (not_media(head)) return HeadJudgement::NotMedia;
  }
  return text_test(head);
}

}  // namespace qor_media::metadata
