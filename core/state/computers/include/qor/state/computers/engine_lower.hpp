#pragma once
// Lowering this computer's own role over the running engine: the record
// and signing key of its node, the library's carry scan, photo list and
// family.json, each holder asked over its own replica connection, the
// record pushed with the node's record sync, and the node's restart.
//
//   auto answer = co_await lower_own_role(state, body);

#include <memory>

#include "qor/state/computers/lower_role.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::computers {

class EngineLowerSteps final : public LowerSteps {
 public:
  explicit EngineLowerSteps(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  std::expected<Library, ApiError> library() const override { return state_->library(); }
  std::expected<void, ApiError> node() const override;
  std::optional<Role> own_role() const override;
  DeviceId device() const override;
  std::vector<Holder> other_holders() const override;
  qor_library::core::Result<std::vector<std::uint64_t>> carried() const override;
  qor_library::core::Result<std::vector<Hash32>> photo_hashes() const override;
  boost::asio::awaitable<std::expected<std::vector<Hash32>, std::string>> confirm_held(
      const DeviceId& holder, std::vector<Hash32> asked) override;
  std::expected<std::vector<qor_record::entry::Entry>, qor_record::record::AppendError> append(
      std::vector<qor_record::body::Item> items) override;
  std::optional<ApiError> refused_by_fold(
      std::span<const qor_record::entry::Entry> appended) const override;
  qor_library::core::Result<void> note_role(Role role) const override;
  boost::asio::awaitable<bool> sync_record_with(const DeviceId& holder) override;
  boost::asio::awaitable<std::expected<void, ApiError>> restart_node(Role role) override;
  void publish(std::string_view type, nlohmann::json data) override;

 private:
  std::shared_ptr<EngineState> state_;
};

// `lower_own_role` over the engine state's running node and open library.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> lower_own_role(
    std::shared_ptr<EngineState> state, nlohmann::json body);

}  // namespace qor_state::computers
