#pragma once
// A computer gives itself a smaller role: a Photo home becomes a Mirror or
// a Viewer, a Mirror a Viewer. Nothing is written before every check
// passed: no carried photo waits for a Photo home, another Photo home
// stays, and the other Photo homes and Mirrors together confirm that they
// hold every photo here. Then the role change goes into the family record,
// family.json follows, the record is pushed to the other holders, the node
// starts again in the new role and the page hears "device.changed".
//
// The steps that reach other computers, the record and the node sit behind
// `LowerSteps`: `EngineLowerSteps` (engine_lower.hpp) over the running
// engine, scripted in tests.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/async/asio.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/computers/roles.hpp"

namespace qor_state::computers {

namespace asio = qor_async::asio;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;

// The most turns of the others-hold check before its final count.
inline constexpr int kHoldTurns = 5;

struct Holder {
  DeviceId id;
  Role role = Role::mirror;
  bool operator==(const Holder&) const = default;
};

// The other current members with role Photo home or Mirror, in the family
// state's device order: the computers that must hold this one's photos.
std::vector<Holder> holders_in(const qor_record::state::State& state, const DeviceId& me);

class LowerSteps : public RoleReads {
 public:
  virtual DeviceId device() const = 0;
  // The other current members with role Photo home or Mirror, in the
  // family state's device order, read under the record's lock.
  virtual std::vector<Holder> other_holders() const = 0;
  // Blocking: the sizes of the photos this computer carries that no Photo
  // home has stored yet.
  virtual qor_library::core::Result<std::vector<std::uint64_t>> carried() const = 0;
  // Blocking: the photos here (the library's replica items).
  virtual qor_library::core::Result<std::vector<Hash32>> photo_hashes() const = 0;
  // One short connection to the holder asking which of `asked` it holds;
  // an error when the conversation failed (then it counts for nothing).
  virtual asio::awaitable<std::expected<std::vector<Hash32>, std::string>> confirm_held(
      const DeviceId& holder, std::vector<Hash32> asked) = 0;
  // Appends entries signed by this computer.
  virtual std::expected<std::vector<qor_record::entry::Entry>, qor_record::record::AppendError>
  append(std::vector<qor_record::body::Item> items) = 0;
  // 409 when the record's fold did not take one of the entries.
  virtual std::optional<ApiError> refused_by_fold(
      std::span<const qor_record::entry::Entry> appended) const = 0;
  // Blocking: the library's family.json told the new role.
  virtual qor_library::core::Result<void> note_role(Role role) const = 0;
  // False when the holder could not be reached or the exchange failed.
  virtual asio::awaitable<bool> sync_record_with(const DeviceId& holder) = 0;
  virtual asio::awaitable<std::expected<void, ApiError>> restart_node(Role role) = 0;
  virtual void publish(std::string_view type, nlohmann::json data) = 0;
};

// {"role", "state": "done"}, or the refusal.
asio::awaitable<std::expected<nlohmann::json, ApiError>> lower_own_role(LowerSteps& steps,
                                                                        nlohmann::json body);

}  // namespace qor_state::computers
