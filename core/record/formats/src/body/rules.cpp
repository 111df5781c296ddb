// Bodies of rule entries. Rule identifiers and kinds are program words,
// written unchanged.

#include "qor/record/formats/body.hpp"

namespace qor_record::body {

using qor_cbor::Map;

Map RuleSet::body() const {
  return Map{}.with(0, rule).with(1, kind).with(2, version).with(3, settings).with(4, state);
}

Map RuleSettings::body() const { return Map{}.with(0, rule).with(3, settings); }

}  // namespace qor_record::body
