#pragma once

namespace qor_shop::till {
class Till;
}

namespace qor_shop::cart {

// "namespace qor_shop::wrong {" in a comment or a string is no opening.
struct Cart {
  int items = 0;
};

}  // namespace qor_shop::cart
