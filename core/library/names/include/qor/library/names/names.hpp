#pragma once
// Names the library writes into the photo folder, and how names found there
// are compared.
//
// Photos arrive with names chosen on phones, cameras and other computers.
// Every name written here is safe on each file system a photo folder may be
// copied to (the forbidden characters and device names are the ones Windows
// file systems refuse), stays recognisable, is cut only between whole
// grapheme clusters and is numbered " (2)", " (3)", ... when taken. Lengths
// are counted in UTF-16 code units (what the strictest file systems limit)
// and every name is also at most 255 bytes of UTF-8.
//
// All functions are pure and accept any bytes; ill-formed UTF-8 reads as
// U+FFFD.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor_library::names {

inline constexpr std::size_t max_name_bytes = 255;
inline constexpr std::size_t max_stem_units = 100;
inline constexpr std::size_t max_ext_units = 16;
inline constexpr std::size_t person_folder_units = 40;
inline constexpr std::size_t device_folder_units = 40;
inline constexpr std::size_t album_folder_units = 80;
// The last number a taken name is tried with: "name (9999)".
inline constexpr std::uint32_t max_number = 9999;

// Whether a candidate name is free (for example not present in the folder).
using IsFree = std::function<bool(std::string_view)>;

// The text with each of " * / : < > ? \ | and each control character
// (U+0000..U+001F, U+007F..U+009F) replaced by "_".
std::string replace_forbidden(std::string_view text);

// Spaces removed at both ends, then dots and spaces removed from the end,
// then each dot of a leading run of dots turned into "_" ('..x' -> '__x').
// May give the empty text.
std::string trim_ends(std::string_view text);

// The longest leading run of whole grapheme clusters within both limits.
std::string shorten(std::string_view text, std::size_t utf16_limit, std::size_t byte_limit);

// "_" inserted after a reserved device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, COM and LPT with a superscript 1-3) that forms the part before the
// first dot, in any ASCII case: 'con.txt' -> 'con_.txt', 'COM1' -> 'COM1_'.
std::string fix_reserved(std::string_view text);

// NFC, forbidden characters replaced, ends trimmed, device names fixed; no
// length limit.
std::string clean_unbounded(std::string_view text);

// A folder name: `clean_unbounded`, shortened to the limit and 255 bytes,
// ends trimmed and device names fixed again; `fallback` when nothing is left.
std::string clean(std::string_view text, std::size_t utf16_limit, std::string_view fallback);

// The n-th numbered form of an already clean folder name: the name itself
// for n of 0 or 1, else the name shortened to leave room for " (n)" within
// the limit and 255 bytes, never leaving an unclosed "(", then " (n)".
std::string with_suffix(std::string_view name, std::uint32_t n, std::size_t utf16_limit);

// The first of `with_suffix` for n = 1 .. 9999 that `is_free` accepts.
std::optional<std::string> first_free(std::string_view name, std::size_t utf16_limit,
                                      const IsFree& is_free);

// A cleaned file name split at its last dot. Neither part holds a forbidden
// character; the stem is never empty, does not start with "." and does not
// end with "." or " "; it has at most 100 UTF-16 units, the extension at
// most 16; the whole name is at most 255 bytes.
struct FileName {
  std::string stem;
  std::optional<std::string> ext;  // without the dot; never empty; case kept

  static FileName clean(std::string_view text);

  // The whole n-th numbered name: 'IMG_0001.HEIC' numbered 2 is
  // 'IMG_0001 (2).HEIC'. n of 0 or 1 gives the name itself.
  std::string with_suffix(std::uint32_t n) const;

  // The first of `with_suffix` for n = 1 .. 9999 that `is_free` accepts.
  std::optional<std::string> first_free(const IsFree& is_free) const;

  // The name itself, stem and extension joined.
  std::string text() const { return with_suffix(1); }

  friend bool operator==(const FileName&, const FileName&) = default;
};

// The name a received photo is stored under, before `FileName::clean`: the
// offered name ("Unnamed" becomes "Unnamed " and the first 8 digits of the
// hash text), with the content's extension appended when the offered name
// has none ("jpeg" written "jpg").
std::string stored_name(std::string_view offered, std::string_view hash_text,
                        std::optional<std::string_view> content_ext);

// The key by which two names are the same name on disk: NFC, then full
// default case folding (not normalised again). Keys compare as bytes.
std::string name_key(std::string_view name);

// Whether the name is, in any case or composition, one of the names the
// library, the operating systems or other file systems use at the top of a
// photo folder: ".qor", "Albums", "$RECYCLE.BIN", "System Volume
// Information", ".Trashes", ".Spotlight-V100", ".fseventsd", "lost+found".
bool is_reserved_top(std::string_view name);

// `clean` with the limit 80 and the fallback "Album".
std::string album_folder_name(std::string_view album_name);
// `clean` with the limit 40 and the fallback "Device".
std::string device_folder_name(std::string_view device_name);

}  // namespace qor_library::names
