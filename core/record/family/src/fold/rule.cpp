/*
 * Gives a refusal its code and text, and keeps type rules by code, where a later insert replaces
 * the earlier rule.
 */
#include "qor/record/family/fold/rule.hpp"

namespace qor_record::fold {

std::string_view Refusal::code() const {
  return kind_ == Kind::invalid ? "invalid" : "author_not_allowed";
}

std::string Refusal::message() const {
  return kind_ == Kind::invalid ? text_ : "the author may not write this entry";
}

void Registry::insert(std::uint64_t code, std::shared_ptr<const TypeRule> rule) {
  rules_.insert_or_assign(code, std::move(rule));
}

// The pointer is borrowed from the registry, so replacing that rule may end it.
const TypeRule* Registry::find(std::uint64_t code) const {
  auto it = rules_.find(code);
  return it == rules_.end() ? nullptr : it->second.get();
}

}  // namespace qor_record::fold
