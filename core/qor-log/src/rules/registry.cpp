#include "qor/log/rules/registry.hpp"

#include <fmt/format.h>

#include <memory>

#include "pending_rule.hpp"
#include "qor/log/fold/apply_cx.hpp"
#include "qor/log/rules/albums.hpp"
#include "qor/log/rules/membership.hpp"

namespace qor_log::rules {

fold::Outcome PendingRule::apply(fold::ApplyCx&) const {
  return std::unexpected(fold::Refusal::invalid(fmt::format("the {} rule is not built yet", name_)));
}

namespace {

std::shared_ptr<const fold::TypeRule> pending(std::string_view name,
                                              std::optional<std::uint8_t> kind = std::nullopt) {
  return std::make_shared<const PendingRule>(name, kind);
}

}  // namespace

fold::Registry register_v1(fold::Registry registry) {
  // Each code gets its own rule object.
  membership::register_rules(registry);
  registry.insert(2, pending("DeviceAdded"));
  registry.insert(10, pending("DriveRemoved"));
  registry.insert(11, pending("MirrorStatus"));
  registry.insert(16, pending("RuleSet"));
  registry.insert(17, pending("RuleSettings"));
  // One album-edit rule per edit kind, the kind being the code minus 20.
  albums::register_rules(registry);
  registry.insert(30, pending("LocationEstimate"));
  registry.insert(31, pending("OnThisTrip"));
  registry.insert(40, pending("PhotoDeletedOnPhone"));
  // Companion, derived and version links: the kind is the code minus 42.
  for (std::uint8_t kind = 0; kind <= 2; ++kind) {
    registry.insert(42 + kind, pending("PhotoLink", kind));
  }
  registry.insert(50, pending("MemoryHidden"));
  registry.insert(70, pending("SourceAdded"));
  registry.insert(71, pending("SourceUpdated"));
  registry.insert(72, pending("SourceRemoved"));
  registry.insert(100, pending("Checkpoint"));
  return registry;
}

}  // namespace qor_log::rules
