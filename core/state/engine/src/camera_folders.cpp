// Where a camera's photos lie: its folder inside each person's folder that
// holds its imports, found from the library's effective folders; and the
// year and month of a card item's time for the example path the page shows.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "qor/state/engine/engine_state.hpp"

namespace qor_state {

namespace camera {

std::expected<FolderTarget, ApiError> camera_target_of(std::span<const PersonId> persons,
                                                       const SourceId& camera) {
  std::vector<PersonId> distinct;
  for (const auto& p : persons)
    if (std::ranges::find(distinct, p) == distinct.end()) distinct.push_back(p);
  if (distinct.empty()) return std::unexpected(ApiError::conflict("the camera has no folder yet"));
  // Several people's folders: the library's own, one step from each.
  if (distinct.size() > 1) return MainFolder{};
  return CameraFolder{distinct.front(), camera};
}

std::pair<std::string, std::string> year_month_of(std::int64_t ms) {
  constexpr std::int64_t day_ms = 86'400'000;
  std::int64_t days = ms / day_ms;
  if (ms % day_ms < 0) --days;
  // Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras
  // counted from 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year),
          fmt::format("{:02}", month)};
}

}  // namespace camera

std::expected<void, ApiError> EngineState::camera_open_folder(std::string_view id) {
  std::optional<CameraFolder> target;
  {
    std::lock_guard lock(camera_mu_);
    const camera::Conn* c = camera_hub_.find(id);
    if (c == nullptr) return std::unexpected(ApiError::not_found("no such camera"));
    if (c->person && c->source) target = CameraFolder{*c->person, *c->source};
  }
  if (!target) return std::unexpected(ApiError::conflict("the camera has no folder yet"));
  return open_folder(*target);
}

std::expected<FolderTarget, ApiError> EngineState::camera_folder_target(
    const qor_record::ids::SourceId& camera) const {
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  std::vector<qor_record::ids::PersonId> persons;
  for (const auto& [person, folder] : library->folders().source_folders(camera))
    persons.push_back(person);
  return camera::camera_target_of(persons, camera);
}

std::expected<std::vector<std::string>, ApiError> EngineState::camera_folder_prefixes(
    std::span<const qor_record::ids::SourceId> sources) const {
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  const auto folders = library->folders();
  std::vector<std::string> out;
  for (const auto& source : sources) {
    for (const auto& [person, device_folder] : folders.source_folders(source)) {
      if (auto person_folder = folders.person_folder(person))
        out.push_back(*person_folder + "/" + device_folder);
    }
  }
  return out;
}

}  // namespace qor_state
