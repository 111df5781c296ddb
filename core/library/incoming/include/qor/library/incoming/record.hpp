#pragma once
// One file's line in the received list: where a stored file came from, kept
// apart from the photo index so that it survives the index.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/record/formats/ids.hpp"

namespace qor_library::incoming {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// Kinds of arrival ("k").
inline constexpr std::uint8_t kFromPhone = 1;
inline constexpr std::uint8_t kFromComputer = 2;
inline constexpr std::uint8_t kTakenIn = 3;
inline constexpr std::uint8_t kFoundByContent = 4;
inline constexpr std::uint8_t kUnknownOrigin = 5;
inline constexpr std::uint8_t kFoundAgain = 6;
inline constexpr std::uint8_t kTakenBack = 7;
inline constexpr std::uint8_t kFromCamera = 8;

// Kinds that say where a file came from; the others (0, 4, 5, above 8) only
// that it is there.
constexpr bool is_known_origin(std::uint8_t k) {
  return k == 1 || k == 2 || k == 3 || k == 6 || k == 7 || k == 8;
}

struct Record {
  // Relative to the library folder, "/" between components.
  std::string path;
  Hash32 hash;
  std::uint64_t size = 0;
  // When the file was stored or taken in, wall-clock ms.
  std::int64_t stored_ms = 0;
  std::optional<DeviceId> phone;
  std::optional<PersonId> person;
  std::uint8_t k = kFromPhone;

  friend bool operator==(const Record&, const Record&) = default;
};

// One line as written or read: each key optional; the keys present decide
// whether it is a header, a sender or a record line.
struct Line {
  std::optional<std::uint64_t> v;
  std::optional<std::string> list;
  std::optional<std::string> family;
  std::optional<std::uint32_t> w;
  std::optional<std::string> phone;
  std::optional<std::string> person;
  std::optional<std::string> p;
  std::optional<std::string> h;
  std::optional<std::uint64_t> s;
  std::optional<std::int64_t> t;
  std::optional<std::uint8_t> k;

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace qor_library::incoming
