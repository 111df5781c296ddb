/*
 * Declares one empty class in the namespace of the included header.
 */
#include "qor/shop/till/till.hpp"

namespace qor_shop::till {

class FakeDrawer {};

}  // namespace qor_shop::till
