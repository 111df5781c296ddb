#pragma once
// The family state as the certificate chain check reads it: a device's
// removal and its role, each with the clock value of the entry that set it.

#include <optional>

#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_record::rules::membership {

// Borrows the state; keep it alive and unchanged while the check runs.
class StateCertRecord final : public cert::CertRecord {
 public:
  explicit StateCertRecord(const state::State& state) : state_(state) {}

  // The readable removal ([reason, cut_seq, by root]) and when it was set.
  std::optional<Removal> removal(const cert::DeviceId& device) const override;
  // The unsigned role code and when it was set, whether or not the device
  // is still a member.
  std::optional<Role> role(const cert::DeviceId& device) const override;

 private:
  const state::State& state_;
};

}  // namespace qor_record::rules::membership
