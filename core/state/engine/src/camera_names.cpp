// A camera's names shared with the family: a model and serial pair that a
// computer recognised the camera by, and that the family does not know yet
// for its source, becomes an alias of the source in the family record.
// Without a running node nothing is read or written.
#include <algorithm>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
std::optional<camera::KnownSource> EngineState::camera_known(
    const qor_media::camera::Identity& identity,
    const std::optional<qor_record::ids::SourceId>& remembered) const {
  auto family = node_family();
  if (!family) return std::nullopt;
  return family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return camera::known_source(record.state(), identity, remembered);
  });
}

qor_media::camera::Identity EngineState::learnable_names(
    const qor_record::ids::SourceId& source, const qor_media::camera::Identity& identity) const {
  auto copy = identity;
  if (!copy.cable_name || !copy.cable_agrees) return copy;
  auto family = node_family();
  if (!family) {
    copy.cable_agrees = false;
    return copy;
  }
  // A card reader's names would name every camera whose card it reads:
  // USB names that already name another camera are not learned here.
  const qor_media::camera::NamePair usb{*copy.cable_name, copy.cable_serial};
  const bool taken = family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return camera::names_another_source(record.state(), source, usb);
  });
  if (taken) copy.cable_agrees = false;
  return copy;
}

void EngineState::share_camera_names(const qor_record::ids::SourceId& source,
                                     const qor_media::camera::Identity& identity) const {
  auto family = node_family();
  if (!family || !family->signer) return;
  const auto known = family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return camera::known_pairs(record.state(), source);
  });
  for (const auto& pair : identity.learn_names()) {
    const bool held = std::ranges::any_of(
        known, [&](const auto& k) { return qor_media::camera::same_loose(k, pair); });
    if (held) continue;
    qor_record::body::SourceUpdated update;
    update.source = source;
    update.alias = std::pair{qor_record::rules::clean_name(pair.name),
                             qor_record::rules::clean_name(pair.serial)};
    auto appended = family->record.append(*family->signer, {update.item()}, *config_.clock);
    if (!appended) {
      qor_applog::info(kCameraTarget, "a second name of a camera could not be written",
                       {qor_applog::text("error", appended.error().message())});
      continue;
    }
    const bool taken = family->record.read([&](const qor_record::record::FamilyRecord& record) {
      return std::ranges::all_of(*appended, [&](const auto& e) { return record.is_applied(e); });
    });
    if (!taken) {
      qor_applog::info(kCameraTarget,
                       "a second name of a camera was not accepted by the family record");
    }
  }
}

std::optional<std::string> EngineState::person_name(const qor_record::ids::PersonId& person) const {
  auto family = node_family();
  if (!family) return std::nullopt;
  return family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return camera::person_name_in(record.state(), person);
  });
}

std::optional<qor_record::ids::PersonId> EngineState::shared_person() const {
  auto family = node_family();
  if (!family) return std::nullopt;
  return family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return camera::shared_person_in(record.state());
  });
}

}  // namespace qor_state
