/*
 * Holds an empty struct and a function that returns zero.
 */
#include "qor/shop/till/till.hpp"

namespace qor_shop::till {

struct StandInCash {};

int stand_in_total() { return 0; }

}  // namespace qor_shop::till
