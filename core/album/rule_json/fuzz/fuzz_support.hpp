#pragma once
// What the rule fuzz targets share: a family of two and a check that ends
// the run when a promise is broken.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qor/album/rule_json/rules.hpp"

namespace qor_album::rule_json::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::vector<PersonId> family() {
  std::vector<PersonId> people(2);
  people[0].bytes.fill(1);
  people[1].bytes.fill(2);
  return people;
}

}  // namespace qor_album::rule_json::fuzz
