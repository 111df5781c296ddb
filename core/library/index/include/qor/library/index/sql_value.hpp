#pragma once
// A value bound to a statement parameter, for queries whose conditions are
// put together at run time: the values stay bound, never spliced into SQL.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/library/index/sqlite.hpp"

namespace qor_library::index {

// NULL, an integer, a text or a BLOB (no condition binds a real number).
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>>;

// Binds `values[k]` as parameter k + 1.
Result<void> bind_values(Statement& st, std::span<const SqlValue> values);

}  // namespace qor_library::index
