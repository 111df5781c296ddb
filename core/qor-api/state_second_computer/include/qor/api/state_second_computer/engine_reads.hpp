#pragma once
// The role reads over the engine state: its open library, its node and
// this computer's role in the family record.

#include <memory>

#include "qor/api/state/engine_state.hpp"
#include "qor/api/state_second_computer/roles.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_api::state::second_computer {

class EngineReads final : public RoleReads {
 public:
  EngineReads(std::shared_ptr<const EngineState> state, qor_record::ids::DeviceId device)
      : state_(std::move(state)), device_(device) {}

  std::expected<Library, ApiError> library() const override { return state_->library(); }
  std::expected<void, ApiError> node() const override;
  std::optional<Role> own_role() const override;

 private:
  std::shared_ptr<const EngineState> state_;
  qor_record::ids::DeviceId device_;
};

}  // namespace qor_api::state::second_computer
