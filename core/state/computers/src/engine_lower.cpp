/*
 * Carries out the steps of a role change on the running engine. Each method takes the library,
 * record, node or family it needs from the shared engine state at the moment of the call and keeps
 * none of them between steps, so a library closed or a node stopped meanwhile shows up as an empty
 * or failed result. The coroutine at the end wraps the state in these steps and hands them to the
 * role-lowering sequence, which decides their order.
 */
#include "qor/state/computers/engine_lower.hpp"

#include <chrono>

#include "qor/net/family/membership.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/transfer/replica/confirm.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_state::computers {

namespace {

// The running node's handle, dropped by each caller when its step ends so
// that none is held across the restart.
std::optional<qor_net::node::Node> node_of(const EngineState& state) {
  auto installed = state.installed_node();
  if (!installed) return std::nullopt;
  return installed->node;
}

}  // namespace

// Only asks whether the node runs; the handle is dropped on return, so a later step has to fetch
// its own.
std::expected<void, ApiError> EngineLowerSteps::node() const {
  auto node = state_->running_node();
  if (!node) return std::unexpected(node.error());
  return {};
}

// Without a device id this yields a default one instead of failing. The lowering sequence calls it
// after own_role has answered, which itself needs a device id.
DeviceId EngineLowerSteps::device() const { return state_->device().value_or(DeviceId{}); }

// None stands for a missing record, a missing device id, or no role found for this device in the
// record. The role is read under the record's own read access, so it is one consistent view.
std::optional<Role> EngineLowerSteps::own_role() const {
  const auto shared = state_->record();
  const auto me = state_->device();
  if (!shared || !me) return std::nullopt;
  return shared->read([&](const qor_record::record::FamilyRecord& record) {
    return qor_net::family::member_role(record, *me);
  });
}

// Reads the record afresh on each call, so a holder that joined or changed its role since the last
// call is seen. An empty list means no other holder is known, also when there is no record.
std::vector<Holder> EngineLowerSteps::other_holders() const {
  const auto shared = state_->record();
  const auto me = state_->device();
  if (!shared || !me) return {};
  return shared->read([&](const qor_record::record::FamilyRecord& record) {
    return holders_in(record.state(), *me);
  });
}

// Gives one size per carried photo; the caller uses the count and the sum of them for its refusal.
qor_library::core::Result<std::vector<std::uint64_t>> EngineLowerSteps::carried() const {
  auto library = state_->library();
  // The library closed meanwhile carries nothing that could be lost here.
  if (!library) return std::vector<std::uint64_t>{};
  std::vector<std::uint64_t> sizes;
  // The scan start over refuses on: stray and wrong-size files are no
  // carried photos.
  for (const auto& photo : library->carry_scan().photos) sizes.push_back(photo.size);
  return sizes;
}

// Unlike carried, a closed library is an error here: an empty list would read as nothing to
// confirm and would let the role change pass without asking a single holder.
qor_library::core::Result<std::vector<Hash32>> EngineLowerSteps::photo_hashes() const {
  auto library = state_->library();
  if (!library) {
    return std::unexpected(qor_files::error::IndexError::io(
        "open", "library", std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto items = library->replica_items();
  if (!items) return std::unexpected(items.error());
  std::vector<Hash32> out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(item.hash);
  return out;
}

boost::asio::awaitable<std::expected<std::vector<Hash32>, std::string>>
EngineLowerSteps::confirm_held(const DeviceId& holder, std::vector<Hash32> asked) {
  using Out = std::expected<std::vector<Hash32>, std::string>;
  // This handle lives in the coroutine's frame until the conversation has ended, since dialling
  // uses the node's context.
  auto node = node_of(*state_);
  if (!node) co_return Out(std::unexpect, std::string(qor_state::online::kNotInFamily));
  auto dialling = qor_net::session::dial(*node->ctx(), holder, qor_net::codes::Alpn::replica);
  auto session = co_await std::move(dialling);
  if (!session) co_return Out(std::unexpect, session.error().message());
  // The session is moved into the request, so each call dials anew and serves one list of hashes.
  // Both a failed dial and a failed request come back as text, which the caller logs before it
  // turns to the next holder.
  auto asking = qor_transfer::replica::confirm_held_scope(
      std::move(*session), std::move(asked), qor_transfer::replica_msg::scope::fetch_back,
      /*close_required=*/true);
  auto held = co_await std::move(asking);
  if (!held) co_return Out(std::unexpect, held.error().message());
  // The answer is passed on as the holder gave it; matching it against what was asked is left to
  // the caller.
  co_return Out(std::vector<Hash32>(held->begin(), held->end()));
}

std::expected<std::vector<qor_record::entry::Entry>, qor_record::record::AppendError>
EngineLowerSteps::append(std::vector<qor_record::body::Item> items) {
  // The family is fetched once and its record and signer are used together, so the entry is signed
  // for the same family it is written to.
  const auto family = state_->node_family();
  // A node stopped since the checks: this computer has left the family
  // (start over), so it is no member to write for.
  if (!family || !family->signer)
    return std::unexpected(qor_record::record::AppendError::not_member());
  return family->record.append(*family->signer, std::move(items), *state_->config().clock);
}

// An appended entry may still not take effect when the record's state is worked out. This looks at
// the state after the append and answers with the refusal, or none when the change counts. A
// record gone by now is a refusal too, since the change cannot be confirmed.
std::optional<ApiError> EngineLowerSteps::refused_by_fold(
    std::span<const qor_record::entry::Entry> appended) const {
  const auto shared = state_->record();
  if (!shared) return ApiError::conflict("the family record did not take this change");
  return qor_state::refused_by_fold(*shared, appended);
}

// Writes the role's word into the library's own files, so it blocks and belongs on the blocking
// pool. A closed library is reported as a failed write.
qor_library::core::Result<void> EngineLowerSteps::note_role(Role role) const {
  auto library = state_->library();
  if (!library) {
    return std::unexpected(qor_files::error::IndexError::io(
        "write", "family.json", std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return library->note_role(role_word(role));
}

// True means that the round gave a report; false covers both a stopped node and a failed round.
boost::asio::awaitable<bool> EngineLowerSteps::sync_record_with(const DeviceId& holder) {
  auto node = node_of(*state_);
  if (!node) co_return false;
  // One round, the conversation ended with it: the push is all this is for.
  auto syncing = node->sync_record_with(holder, std::chrono::nanoseconds::zero());
  auto report = co_await std::move(syncing);
  co_return report.has_value();
}

// Passes the shared state itself on, so the engine stays alive for as long as the restart runs.
boost::asio::awaitable<std::expected<void, ApiError>> EngineLowerSteps::restart_node(Role role) {
  auto restarting = qor_state::online::restart_node(
      state_, qor_state::online::role_byte_of(static_cast<std::uint64_t>(role)));
  co_return co_await std::move(restarting);
}

void EngineLowerSteps::publish(std::string_view type, nlohmann::json data) {
  state_->events()->publish(type, state_->now_ms(), std::move(data));
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> lower_own_role(
    std::shared_ptr<EngineState> state, nlohmann::json body) {
  // The steps live in this coroutine's frame and the sequence holds them by reference, so it must
  // be awaited here and not handed back to the caller.
  EngineLowerSteps steps(std::move(state));
  auto lowering = lower_own_role(steps, std::move(body));
  co_return co_await std::move(lowering);
}

}  // namespace qor_state::computers
