#pragma once
// Typed reads of single JSON values for the readers of this module. Each
// gives none for a value of another kind or outside the type's range; the
// caller decides whether that refuses the whole document.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qor_library::incoming::detail {

inline std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

inline std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

template <class Int>
std::optional<Int> as_int(const nlohmann::json& v) {
  if constexpr (std::numeric_limits<Int>::is_signed) {
    auto n = as_i64(v);
    if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max())
      return std::nullopt;
    return static_cast<Int>(*n);
  } else {
    auto n = as_u64(v);
    if (!n || *n > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(*n);
  }
}

inline std::optional<std::string> as_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// An optional field: absent stays absent, a value of the right kind is
// taken, anything else marks the read as failed.
template <class T, class Read>
void read_opt(const nlohmann::json* v, std::optional<T>& out, bool& ok, Read read) {
  if (v == nullptr || v->is_null()) return;
  auto got = read(*v);
  if (!got) {
    ok = false;
    return;
  }
  out = std::move(*got);
}

}  // namespace qor_library::incoming::detail
