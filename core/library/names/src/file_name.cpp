/*
 * Splits a cleaned name into stem and extension and joins them again, with a number between them
 * when asked. The extension is settled first, because the bytes it takes decide how many are left
 * for the stem. stored_name works earlier and only on raw text; its result still has to go through
 * FileName::clean.
 */
#include <fmt/format.h>

#include "qor/library/names/names.hpp"
#include "qor/text/normalize.hpp"

namespace qor_library::names {

namespace {

// Bytes the stem may take beside the extension and its dot.
std::size_t stem_byte_limit(const std::optional<std::string>& ext) {
  // The 1 is the dot: "jpg" leaves 255 - 1 - 3 = 251 bytes. An extension from clean has at most 16
  // units, hence at most 48 bytes, so the subtraction does not wrap.
  return ext ? max_name_bytes - 1 - ext->size() : max_name_bytes;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

FileName FileName::clean(std::string_view text) {
  const std::string t = trim_ends(replace_forbidden(qor_text::nfc(text)));
  FileName name;
  std::string_view raw_stem = t;
  const std::size_t dot = t.rfind('.');
  // trim_ends has already removed trailing dots and replaced leading ones, so "photo." and ".jpg"
  // have no dot left here.
  if (dot != std::string::npos && dot != 0) {
    std::string ext =
        trim_ends(shorten(trim_ends(t.substr(dot + 1)), max_ext_units, max_name_bytes));
    // An extension whose first cluster alone is too long is dropped with its
    // dot rather than cut mid-character.
    if (!ext.empty()) name.ext = std::move(ext);
    raw_stem = std::string_view{t}.substr(0, dot);
  }
  // Fixing before the cut lets the added "_" count towards the limits; fixing after it catches a
  // device name that the cut has laid bare.
  name.stem = fix_reserved(trim_ends(
      shorten(fix_reserved(trim_ends(raw_stem)), max_stem_units, stem_byte_limit(name.ext))));
  if (name.stem.empty()) name.stem = "file";
  return name;
}

std::string FileName::with_suffix(std::uint32_t n) const {
  std::string out;
  if (n <= 1) {
    out = stem;
  } else {
    const std::string suffix = fmt::format(" ({})", n);
    out = trim_ends(shorten(stem, saturating_sub(max_stem_units, suffix.size()),
                            saturating_sub(stem_byte_limit(ext), suffix.size())));
    // Happens when the first cluster alone is wider than the room left beside the number.
    if (out.empty()) out = "file";
    out += suffix;
  }
  if (ext) {
    out += '.';
    out += *ext;
  }
  return out;
}

std::optional<std::string> FileName::first_free(const IsFree& is_free) const {
  for (std::uint32_t n = 1; n <= max_number; ++n) {
    std::string candidate = with_suffix(n);
    if (is_free(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string stored_name(std::string_view offered, std::string_view hash_text,
                        std::optional<std::string_view> content_ext) {
  std::string base{offered};
  if (offered == "Unnamed") {
    base += ' ';
    base += hash_text.substr(0, 8);
  }
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  const std::string_view last_part = offered.substr(offered.rfind('/') + 1);
  const std::size_t dot = last_part.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0 && dot + 1 < last_part.size();
  if (has_ext || !content_ext) return base;
  base += '.';
  base += *content_ext == "jpeg" ? std::string_view{"jpg"} : *content_ext;
  return base;
}

}  // namespace qor_library::names
