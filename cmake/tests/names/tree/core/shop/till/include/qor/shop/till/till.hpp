#pragma once

namespace qor_shop::till {

class Till {};

namespace detail {
inline int drawer() { return 0; }
}  // namespace detail

}  // namespace qor_shop::till

namespace qor_shop::cash {
struct Drawer {};
}  // namespace qor_shop::cash

namespace qor_shop::coupons {
struct Coupon {};
}  // namespace qor_shop::coupons
