/*
 * Answers questions about a device's removal and role from the folded state. Each answer pairs a
 * decoded value with the clock of the slot that holds it, and is nullopt if either is missing.
 */
#include "qor/record/family/rules/cert_record.hpp"

#include "qor/record/family/state/keys.hpp"

namespace qor_record::rules::membership {

namespace {

hlc::Hlc clock_of(const state::Slot& slot) { return hlc::Hlc{slot.at.wall, slot.at.counter}; }

}  // namespace

std::optional<cert::CertRecord::Removal> StateCertRecord::removal(
    const cert::DeviceId& device) const {
  auto removal = state_.removal(device);
  // This key must be the one DeviceRemoved writes, or the clock would belong to another value.
  const state::Slot* slot = state_.slot(state::keys::device(device, "removed"));
  if (!removal || slot == nullptr) return std::nullopt;
  return Removal{removal->reason, clock_of(*slot)};
}

std::optional<cert::CertRecord::Role> StateCertRecord::role(const cert::DeviceId& device) const {
  auto code = state_.role_code(device);
  const state::Slot* slot = state_.slot(state::keys::device(device, "role"));
  if (!code || slot == nullptr) return std::nullopt;
  return Role{*code, clock_of(*slot)};
}

}  // namespace qor_record::rules::membership
