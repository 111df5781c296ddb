/*
 * Answers whether the node runs and which role the family record gives one fixed device, looking
 * both up in the engine state on each call.
 */
#include "qor/state/computers/engine_reads.hpp"

#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"

namespace qor_state::computers {

std::expected<void, ApiError> EngineReads::node() const {
  auto node = state_->running_node();
  if (!node) return std::unexpected(node.error());
  return {};
}

std::optional<Role> EngineReads::own_role() const {
  const auto shared = state_->record();
  if (!shared) return std::nullopt;
  return shared->read([&](const qor_record::record::FamilyRecord& record) {
    return qor_net::family::member_role(record, device_);
  });
}

}  // namespace qor_state::computers
