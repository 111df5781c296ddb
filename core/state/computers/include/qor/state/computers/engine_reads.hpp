#pragma once
// The role reads over the engine state: its open library, its node and
// this computer's role in the family record.

#include <memory>

#include "qor/record/formats/ids.hpp"
#include "qor/state/computers/roles.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::computers {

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

}  // namespace qor_state::computers
