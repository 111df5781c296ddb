/*
 * Lets this computer give itself a lower role without the family losing photos. The checks come
 * first and write nothing: the direction of the change, photos still carried, another Photo home,
 * and every photo confirmed by other holders. Only then is the change appended to the family
 * record, noted in the library, pushed to the other holders, and the node restarted with the new
 * role. All outside access goes through the steps object, so the sequence itself holds no engine
 * state.
 */
#include "qor/state/computers/lower_role.hpp"

#include <limits>
#include <set>

#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"

namespace qor_state::computers {

namespace {

constexpr std::string_view kTarget = "qor_api::state::second_computer";

// The count is of photos that no other holder confirmed, not of all photos here.
ApiError only_copy(std::uint64_t photos) {
  return ApiError::conflict("no other computer holds every photo of this one")
      .with_details({{"reason", "only_copy"}, {"photos", photos}});
}

// Flattens two layers of failure into one: the outer error is the blocking pool's own and becomes
// an internal error, the inner one is the library's and keeps its own mapping.
template <class T>
std::expected<T, ApiError> from_blocking(
    std::expected<qor_library::core::Result<T>, qor_async::Error> r) {
  if (!r) return std::unexpected(ApiError::internal(r.error().message()));
  if (!*r) return std::unexpected(ApiError::from(r->error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**r);
}

// A set drops duplicate hashes, so a photo listed twice is asked about and counted once.
boost::asio::awaitable<std::expected<std::set<Hash32>, ApiError>> photos_here(LowerSteps& steps) {
  auto read = from_blocking(co_await qor_async::run_blocking([&] { return steps.photo_hashes(); }));
  if (!read) co_return std::unexpected(read.error());
  co_return std::set<Hash32>(read->begin(), read->end());
}

// The other Photo homes and Mirrors together hold every photo here: asked
// turn by turn, so that photos arriving meanwhile are asked about too,
// and counted once more after the last turn.
boost::asio::awaitable<std::expected<void, ApiError>> others_hold(LowerSteps& steps) {
  // Hashes confirmed in earlier turns; a later turn asks only about photos that are new since
  // then.
  std::set<Hash32> confirmed;
  for (int turn = 0; turn < kHoldTurns; ++turn) {
    auto here = co_await photos_here(steps);
    if (!here) co_return std::unexpected(here.error());
    std::set<Hash32> pending;
    for (const auto& h : *here) {
      if (!confirmed.contains(h)) pending.insert(h);
    }
    // Nothing new since the last turn, so the check is done. A library without photos passes here
    // in the first turn, with no holder asked.
    if (pending.empty()) co_return std::expected<void, ApiError>{};
    std::set<Hash32> remaining = pending;
    // Each holder is asked only for what the ones before it lacked. With photos A, B and C, a
    // first holder confirming A and B leaves only C for the second, so together they may cover
    // what neither holds alone.
    for (const Holder& holder : steps.other_holders()) {
      if (remaining.empty()) break;
      const std::vector<Hash32> asked(remaining.begin(), remaining.end());
      auto held = co_await steps.confirm_held(holder.id, asked);
      if (!held) {
        qor_applog::info(kTarget, "a holder did not confirm its photos",
                         {qor_applog::text("device", holder.id.short_text()),
                          qor_applog::text("error", held.error())});
        // An unreachable holder is no refusal by itself: another may hold the same photos. What
        // stays unconfirmed decides below.
        continue;
      }
      // Only what was asked counts.
      for (const auto& h : *held) remaining.erase(h);
    }
    if (!remaining.empty()) co_return std::unexpected(only_copy(remaining.size()));
    confirmed.insert(pending.begin(), pending.end());
  }
  // The turns ran out while photos kept arriving. Whatever came in after the last question is
  // unconfirmed and refuses the change; with nothing new it passes.
  auto here = co_await photos_here(steps);
  if (!here) co_return std::unexpected(here.error());
  std::uint64_t unconfirmed = 0;
  for (const auto& h : *here) unconfirmed += confirmed.contains(h) ? 0 : 1;
  if (unconfirmed > 0) co_return std::unexpected(only_copy(unconfirmed));
  co_return std::expected<void, ApiError>{};
}

}  // namespace

// Former members stay out even when the state still lists them, and so does this computer, whose
// own copy must not count as another's.
std::vector<Holder> holders_in(const qor_record::state::State& state, const DeviceId& me) {
  std::vector<Holder> out;
  for (const auto& d : state.devices()) {
    if (d.id == me || !state.is_member(d.id)) continue;
    const auto role = state.role(d.id);
    if (role == Role::photo_home || role == Role::mirror) out.push_back({d.id, *role});
  }
  return out;
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> lower_own_role(
    LowerSteps& steps, nlohmann::json body) {
  using Answer = std::expected<nlohmann::json, ApiError>;
  const auto wanted = parse_role(body);
  if (!wanted) co_return std::unexpected(wanted.error());
  const Role to = *wanted;
  if (auto library = steps.library(); !library) co_return std::unexpected(library.error());
  if (auto node = steps.node(); !node) co_return std::unexpected(node.error());
  const auto current = steps.own_role();
  if (!current)
    co_return std::unexpected(ApiError::not_found("this computer is not in the family"));

  // A computer that becomes or stays a holder by this request may not still carry photos; this is
  // answered before the direction of the change is judged.
  if (to == Role::photo_home || to == Role::mirror) {
    auto carried = from_blocking(co_await qor_async::run_blocking([&] { return steps.carried(); }));
    if (!carried) co_return std::unexpected(carried.error());
    if (!carried->empty()) {
      std::uint64_t bytes = 0;
      // The sum stops at the largest value instead of wrapping round: with 10 left below the
      // limit, a size of 20 gives the limit itself.
      for (const auto size : *carried) {
        bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes + size;
      }
      co_return std::unexpected(
          ApiError::conflict("this computer still carries photos that no Photo home has stored")
              .with_details({{"reason", "carried_photos_waiting"},
                             {"count", carried->size()},
                             {"bytes", bytes}}));
    }
  }

  // Three changes pass: Mirror to Viewer, Photo home to Mirror, and Photo home to Viewer. Asking
  // for the role already held is refused like a raise.
  const bool mirror_to_viewer = *current == Role::mirror && to == Role::viewer;
  const bool from_photo_home =
      *current == Role::photo_home && (to == Role::mirror || to == Role::viewer);
  if (!mirror_to_viewer && !from_photo_home)
    co_return std::unexpected(
        ApiError::role_not_allowed("a computer may give itself fewer rights only"));
  // Giving up a Photo home needs another Photo home, not just a Mirror. That cheap look at the
  // record comes before the photos are confirmed over the network.
  if (from_photo_home) {
    bool another_home = false;
    for (const auto& h : steps.other_holders()) another_home |= h.role == Role::photo_home;
    if (!another_home)
      co_return std::unexpected(ApiError::conflict("this is the family's last Photo home")
                                    .with_details({{"reason", "last_photo_home"}}));
    if (auto held = co_await others_hold(steps); !held) co_return std::unexpected(held.error());
  }

  // Nothing was written before this point.
  const qor_record::body::RoleChanged change{steps.device(), static_cast<std::uint64_t>(to),
                                             std::nullopt};
  auto appended = steps.append({change.item()});
  if (!appended) co_return std::unexpected(qor_api::fields::append_error(appended.error()));
  // A successful append is not enough: the entry must also have changed the family's state before
  // the later steps act on it.
  if (auto refused = steps.refused_by_fold(*appended)) co_return std::unexpected(*refused);

  // A failure here is only logged, since the record already holds the new role and stopping would
  // leave the node running under the old one.
  auto noted = from_blocking(co_await qor_async::run_blocking([&] { return steps.note_role(to); }));
  if (!noted)
    qor_applog::warn(kTarget,
                     "family.json could not be told the new role; the family record decides",
                     {qor_applog::text("error", noted.error().message())});

  // The push goes out while the node still runs. Results are dropped: a holder that is away must
  // not hold up a change that is already recorded.
  for (const Holder& holder : steps.other_holders())
    (void)co_await steps.sync_record_with(holder.id);

  // An error from here reports the restart only; the role change stays in the record.
  if (auto restarted = co_await steps.restart_node(to); !restarted)
    co_return std::unexpected(restarted.error());

  // Announced last, so that listeners who read again find the new role in place.
  steps.publish("device.changed", {{"device_id", steps.device().text()}});
  co_return Answer(nlohmann::json{{"role", role_word(to)}, {"state", "done"}});
}

}  // namespace qor_state::computers
