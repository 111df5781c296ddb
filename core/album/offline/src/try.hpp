#pragma once
// Binds the value of a successful step to `var`, or returns the step's
// GeoDataError from the function around it.

#include <expected>
#include <utility>

#define QOR_TRY(var, expr)                                         \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
