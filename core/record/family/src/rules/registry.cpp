/*
 * Fills the registry that maps entry type codes to the rule objects that fold them. The membership
 * and album groups insert their own codes; the others are inserted here one by one, with a loop
 * for the photo links.
 */
#include "qor/record/family/rules/registry.hpp"

#include <memory>

#include "qor/record/family/rules/albums.hpp"
#include "qor/record/family/rules/devices.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "qor/record/family/rules/rule_sets.hpp"
#include "qor/record/family/rules/sources.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::rules {

namespace {

// The object is shared and const, and apply is a const method, so one rule can serve many entries
// and must keep nothing about a single one. Arguments go to the constructor by value; here the
// photo links alone pass one.
template <class Rule, class... Args>
std::shared_ptr<const fold::TypeRule> rule(Args... args) {
  return std::make_shared<const Rule>(args...);
}

}  // namespace

// The inserts go into the by-value parameter, so the caller has to use the registry that is
// returned.
fold::Registry register_v1(fold::Registry registry) {
  namespace code = body::code;
  // Each code gets its own rule object.
  membership::register_rules(registry);
  registry.insert(code::kDeviceAdded, rule<membership::DeviceAdded>());
  registry.insert(code::kDriveRemoved, rule<membership::DriveRemoved>());
  registry.insert(code::kMirrorStatus, rule<membership::MirrorStatus>());
  registry.insert(code::kRuleSet, rule<other::RuleSet>());
  registry.insert(code::kRuleSettings, rule<other::RuleSettings>());
  // One album-edit rule per edit kind, the kind being the code minus 20.
  albums::register_rules(registry);
  registry.insert(code::kLocationEstimate, rule<other::LocationEstimate>());
  registry.insert(code::kOnThisTrip, rule<other::OnThisTrip>());
  registry.insert(code::kPhotoDeletedOnPhone, rule<other::PhotoDeletedOnPhone>());
  // Companion, derived and version links: the kind is the code minus 42.
  for (std::uint64_t c = code::kPhotoLinkFirst; c <= code::kPhotoLinkLast; ++c) {
    // Both ends of the code range are included; code 43 gives 43 - 42 = 1, which is cast to
    // LinkKind. The cast checks nothing, so the range must not outgrow the enum.
    registry.insert(
        c, rule<other::PhotoLink>(static_cast<other::LinkKind>(c - code::kPhotoLinkFirst)));
  }
  registry.insert(code::kMemoryHidden, rule<other::MemoryHidden>());
  registry.insert(code::kSourceAdded, rule<other::SourceAdded>());
  registry.insert(code::kSourceUpdated, rule<other::SourceUpdated>());
  registry.insert(code::kSourceRemoved, rule<other::SourceRemoved>());
  registry.insert(code::kCheckpoint, rule<other::Checkpoint>());
  return registry;
}

}  // namespace qor_record::rules
