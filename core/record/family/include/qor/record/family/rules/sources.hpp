#pragma once
// The rules of sources: cameras, memory cards and other non-member devices
// whose photos the family keeps. A source belongs to one person and fills a
// folder under that person's folder; its ID is added once, ever.

#include <string>
#include <string_view>

#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::rules::other {

// "source/{source}/{field}"
std::string source_key(const ids::SourceId& source, std::string_view field);

// "{model}|{serial}", each half in NFC, lower-cased (full mapping) and
// stripped of everything that is neither a letter nor a number, so that
// "EOS R-5" and "eos r5" name the same camera.
std::string alias_key(std::string_view model, std::string_view serial);

// Whether the person was ever added (a later removal does not count).
bool person_added(const state::State& state, const ids::PersonId& person);

// Type code 70: the Photo home adds a source.
class SourceAdded final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "SourceAdded"; }
};

// Type code 71: the Photo home changes anything; a Mirror or Viewer
// computer only the name and the folder.
class SourceUpdated final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "SourceUpdated"; }
};

// Type code 72: the Photo home removes a source for good.
class SourceRemoved final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "SourceRemoved"; }
};

}  // namespace qor_record::rules::other
