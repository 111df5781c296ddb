#pragma once
// Identifiers: fixed-size byte strings that name a device, the family, a
// person, a USB mirror drive, a photo source, and a content hash. Each has
// one text form (state keys, file names, JSON, log lines, the HTTP API) and
// is carried in CBOR as a byte string of exactly its bytes.
//
// Identifiers are plain values: built from their bytes (`DeviceId{bytes}`),
// compared and ordered by their bytes (first byte most significant), hashed
// over their bytes. No content is checked.
//
//   type       bytes  text
//   DeviceId   32     "d" + 52 base32 characters
//   FamilyId   16     "f" + 26 base32 characters
//   PersonId   16     "p" + 26
//   DriveId    16     "m" + 26
//   SourceId   16     "s" + 26
//   Hash32     32     64 lower-case hex digits, no prefix
//
// Parsing is strict for the prefixed kinds (lower-case base32 only, the one
// text of each byte string) and lenient for Hash32 (either case, embedded
// white space). A failed parse gives only the kind's static name, such as
// "device ID"; callers write their own message around it.
//
// Note that the order of the texts can differ from the order of the
// identifiers: the base32 alphabet puts "2" to "7" after "z".

#include <fmt/format.h>

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cbor/value.hpp"

namespace qor_record::ids {

// ---- the two text codecs ----

// Lower-case RFC 4648 base32 without padding: ceil(8n/5) characters, the
// last group filled with zero bits.
std::string base32(std::span<const std::uint8_t> bytes);
constexpr std::size_t base32_length(std::size_t bytes) { return (bytes * 8 + 4) / 5; }
// Strict: only "a"-"z" and "2"-"7"; at most 4 leftover bits, all zero, so
// every byte string has exactly one accepted text. nullopt on any fault.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);
// The same strict decoding into exactly out.size() bytes, from exactly
// base32_length(out.size()) characters. Secrets pass through here, so on
// failure `out` is zeroed, leaving no partly decoded bytes, and false is
// returned.
bool base32_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Two lower-case digits per byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);
// Lenient: ASCII space, tab, line feed, form feed and carriage return are
// dropped anywhere (vertical tab is not); digits in either case. nullopt on
// an odd digit count or any other byte.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// ---- identifiers ----

// Why a text is not an identifier: only the kind's static name ("device ID",
// "family ID", "person ID", "drive ID", "source ID", "hash").
struct IdError {
  std::string_view name;

  std::string_view code() const { return "invalid_id"; }
  std::string message() const { return std::string(name); }
  bool operator==(const IdError&) const = default;
};

struct DeviceKind;

namespace detail {
std::string prefixed_text(char prefix, std::span<const std::uint8_t> bytes);
bool parse_prefixed(std::string_view text, char prefix, std::span<std::uint8_t> out);
}  // namespace detail

// One of the five prefixed identifier kinds; `Kind` gives its size, prefix
// letter and error name.
template <class Kind>
struct Id {
  static constexpr std::size_t size = Kind::size;

  std::array<std::uint8_t, Kind::size> bytes{};

  // The prefix letter followed by the base32 text of the bytes.
  std::string text() const { return detail::prefixed_text(Kind::prefix, bytes); }

  static std::expected<Id, IdError> from_str(std::string_view text) {
    Id id;
    if (!detail::parse_prefixed(text, Kind::prefix, id.bytes)) {
      return std::unexpected(IdError{Kind::name});
    }
    return id;
  }

  // A device's first 8 characters ("d" and 7 base32 characters), for log
  // lines and messages where the whole identifier is too long.
  std::string short_text() const requires std::same_as<Kind, DeviceKind> {
    return text().substr(0, 8);
  }

  // The CBOR form: a byte string of exactly the bytes.
  qor_cbor::Value to_value() const { return qor_cbor::Value(bytes); }

  auto operator<=>(const Id&) const = default;
};

struct DeviceKind {
  static constexpr std::size_t size = 32;
  static constexpr char prefix = 'd';
  static constexpr std::string_view name = "device ID";
};
struct FamilyKind {
  static constexpr std::size_t size = 16;
  static constexpr char prefix = 'f';
  static constexpr std::string_view name = "family ID";
};
struct PersonKind {
  static constexpr std::size_t size = 16;
  static constexpr char prefix = 'p';
  static constexpr std::string_view name = "person ID";
};
struct DriveKind {
  static constexpr std::size_t size = 16;
  static constexpr char prefix = 'm';
  static constexpr std::string_view name = "drive ID";
};
struct SourceKind {
  static constexpr std::size_t size = 16;
  static constexpr char prefix = 's';
  static constexpr std::string_view name = "source ID";
};

// A device; its bytes are the device's Ed25519 public key.
using DeviceId = Id<DeviceKind>;
// The family; derived from the family root public key.
using FamilyId = Id<FamilyKind>;
using PersonId = Id<PersonKind>;
// A USB Mirror drive.
using DriveId = Id<DriveKind>;
// A photo source (a camera or memory card).
using SourceId = Id<SourceKind>;

// A BLAKE3-256 digest of a file's contents or of an entry's bytes.
struct Hash32 {
  static constexpr std::size_t size = 32;

  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string text() const;
  // Hex in either case, white space allowed between digits; "hash" on error.
  static std::expected<Hash32, IdError> from_str(std::string_view text);
  qor_cbor::Value to_value() const { return qor_cbor::Value(bytes); }

  auto operator<=>(const Hash32&) const = default;
};

// Display: exactly the text form.
template <class Kind>
std::ostream& operator<<(std::ostream& os, const Id<Kind>& id) {
  return os << id.text();
}
std::ostream& operator<<(std::ostream& os, const Hash32& h);

namespace detail {
std::size_t hash_bytes(std::span<const std::uint8_t> bytes);

// Writes the text form and nothing else: width, fill and other format
// options are accepted and ignored.
struct IdFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};
}  // namespace detail

}  // namespace qor_record::ids

template <class Kind>
struct std::hash<qor_record::ids::Id<Kind>> {
  std::size_t operator()(const qor_record::ids::Id<Kind>& id) const {
    return qor_record::ids::detail::hash_bytes(id.bytes);
  }
};
template <>
struct std::hash<qor_record::ids::Hash32> {
  std::size_t operator()(const qor_record::ids::Hash32& h) const {
    return qor_record::ids::detail::hash_bytes(h.bytes);
  }
};

template <class Kind>
struct fmt::formatter<qor_record::ids::Id<Kind>> : qor_record::ids::detail::IdFormatter {
  template <class Ctx>
  auto format(const qor_record::ids::Id<Kind>& id, Ctx& ctx) const {
    const std::string t = id.text();
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
template <>
struct fmt::formatter<qor_record::ids::Hash32> : qor_record::ids::detail::IdFormatter {
  template <class Ctx>
  auto format(const qor_record::ids::Hash32& h, Ctx& ctx) const {
    const std::string t = h.text();
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
