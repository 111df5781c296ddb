// Bodies of photo sources: cameras and memory cards.

#include "body/clean.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::body {

using detail::cleaned;
using qor_cbor::Map;
using qor_cbor::Value;

// The optional serial is left out when absent, while the name, model and folder are written even
// if cleaning empties them.
Map SourceAdded::body() const {
  return Map{}
      .with(0, source.bytes)
      .with(1, cleaned(name))
      .with(2, kind)
      .with(3, cleaned(model))
      .with_opt(4, cleaned(serial))
      .with(5, person.bytes)
      .with(6, cleaned(folder))
      .with(7, automatic)
      // A make that cleaning empties is left out.
      .with_opt(8, make ? rules::clean_make(*make) : std::nullopt);
}

// The key numbers are not those of SourceAdded: the person is key 2 here but 5 there, and the
// folder 3 here but 6 there. A field that is not set is left out.
Map SourceUpdated::body() const {
  std::optional<Value> alias_value;
  if (alias) {
    alias_value = Value::array({Value(cleaned(alias->first)), Value(cleaned(alias->second))});
  }
  return Map{}
      .with(0, source.bytes)
      .with_opt(1, cleaned(name))
      .with_opt(2, person ? std::optional(person->bytes) : std::nullopt)
      .with_opt(3, cleaned(folder))
      .with_opt(4, automatic)
      .with_opt(5, alias_value);
}

}  // namespace qor_record::body
