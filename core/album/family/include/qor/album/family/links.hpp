#pragma once
// Union-find over indexes 0..n−1 as the trip and place rules join things:
// roots found with path halving, and of two roots the smaller becomes the
// parent, so the numbering of what was joined never depends on the order of
// the joins.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qor_album::family {

class Links {
 public:
  explicit Links(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t root(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace qor_album::family
