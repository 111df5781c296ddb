#pragma once

namespace qor_shop::cart {
inline int helper() { return 1; }
}  // namespace qor_shop::cart
