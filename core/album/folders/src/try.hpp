#pragma once
// Returns the index error of a failed step from the function around it.

#include <expected>
#include <utility>

#define QOR_TRY(expr)                                       \
  do {                                                      \
    if (auto qor_try_r = (expr); !qor_try_r) {              \
      return std::unexpected(std::move(qor_try_r.error())); \
    }                                                       \
  } while (false)
