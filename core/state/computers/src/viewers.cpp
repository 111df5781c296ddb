/*
 * Lists the family's Viewers with what this computer knows of their contact. The names and ids are
 * copied out of the family record first; the contact state is then looked up for each of them in
 * the engine's shared mirror object and put into JSON. No role is asked for, only a running node
 * and a family.
 */
#include <utility>

#include "qor/record/family/record/record.hpp"
#include "qor/state/computers/this_mirror.hpp"
#include "qor/state/engine/own_mirrors.hpp"

namespace qor_state::computers {

namespace {

// A copy of the two device fields the list needs, so that nothing refers into the record once its
// read has ended.
struct Named {
  qor_record::ids::DeviceId id;
  std::optional<std::string> name;
};

// Three cases, not two: an unknown contact state must not read as "stopped".
const char* state_word(const std::optional<bool>& online) {
  if (!online) return "unknown";
  return *online ? "online" : "stopped";
}

// Keeps a missing value apart from a real zero or false, which stay as they are.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json viewer_item(const qor_record::ids::DeviceId& device,
                           const std::optional<std::string>& name,
                           const qor_roles::mirror::SeenView& view,
                           std::optional<std::uint64_t> last_seen_ms) {
  return {{"id", device.text()},
          {"kind", "computer"},
          {"name", name.value_or("")},
          {"role", "viewer"},
          {"online", or_null(view.online)},
          {"state", state_word(view.online)},
          {"last_seen_ms", or_null(last_seen_ms)},
          {"off_since_ms", or_null(view.off_since_ms)}};
}

std::expected<nlohmann::json, ApiError> viewers_list(const EngineState& state) {
  auto node = state.running_node();
  if (!node) return std::unexpected(node.error());
  // Taken once, so that every Viewer in the list is judged at the same moment.
  const std::uint64_t now = state.config().clock->wall_ms();
  const auto record = state.record();
  const auto me = state.device();
  if (!record || !me)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  // Only the copying happens inside the read; the contact lookups wait until it is over, which
  // keeps the record's lock short.
  const auto viewers = record->read([&](const qor_record::record::FamilyRecord& r) {
    std::vector<Named> out;
    for (const auto& d : r.state().devices()) {
      // Never this computer, even when it is a Viewer itself.
      if (!d.member || d.id == *me || d.role_code != static_cast<std::uint64_t>(Role::viewer))
        continue;
      out.push_back({d.id, d.name});
    }
    return out;
  });
  // A Viewer for which no contact is known still gets its row, with nulls in place of the times.
  const auto mirrors = qor_state::online::own_mirrors(state);
  auto items = nlohmann::json::array();
  for (const auto& v : viewers)
    items.push_back(
        viewer_item(v.id, v.name, mirrors.live_view(v.id, now), mirrors.last_seen(v.id)));
  return nlohmann::json{{"items", std::move(items)}};
}

}  // namespace qor_state::computers
