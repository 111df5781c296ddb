// Who the engine is, as the page asks before it draws anything, and the
// fixed answers of a build that neither checks for nor installs updates.
#include "qor/api/fields/fields.hpp"
#include "qor/state/engine/engine_state.hpp"

#include <limits>

#include "qor/record/family/record/record.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state {
namespace {

std::string_view packaging_name(std::uint8_t code) {
  switch (code) {
    case 0: return "not_packaged";
    case 1: return "packaged";
    default: return "unknown";
  }
}

std::string_view level_name(qor_library::diskguard::DiskLevel level) {
  switch (level) {
    case qor_library::diskguard::DiskLevel::Ok: return "ok";
    case qor_library::diskguard::DiskLevel::Low: return "low";
    case qor_library::diskguard::DiskLevel::Stopped: return "full";
  }
  return "ok";
}

}  // namespace

nlohmann::json EngineState::engine_info() {
  // Both read files: before any lock.
  const auto missing = missing_main_folder();
  const auto terms = terms_record();

  // One moment of the handles: the key store's and the record's locks are
  // taken inside the handle mutex, never the other way round.
  std::lock_guard handles(inner_mu_);
  nlohmann::json info{
      {"api_version", "1.0"},
      {"engine_version", config_.app_version},
      {"platform", "linux"},
      {"headless", config_.headless},
      {"packaging", packaging_name(packaging())},
      {"setup_done", inner_.step == Step::done},
      {"key_store", key_store_name()},
  };
  if (auto wait = key_store_waiting()) info["key_store_wait"] = *wait;
  if (auto note = key_choice_note(); note && note->earlier_key_set_aside) {
    info["key_store_notice"] = "earlier_key_set_aside";
  }
  if (auto trouble = key_trouble()) info["key_store_problem"] = *trouble;
  if (auto build = build_number()) info["build_number"] = *build;
  if (terms) info["terms"] = {{"accepted_ms", terms->second}, {"version", terms->first}};
  if (missing) {
    info["folder_conflict"] = {{"main_folder", qor_text::to_valid_utf8(missing->string())},
                               {"reason", "folder_missing"}};
  }
  const auto& record = inner_.record;
  if (inner_.node && inner_.library && record && inner_.device) {
    record->read([&](const qor_record::record::FamilyRecord& r) {
      info["family_id"] = r.identity().family.text();
      info["family_name"] = inner_.library->family_info().family_name;
      info["this_device"] = {{"id", inner_.device->text()},
                             {"name", config_.computer_name},
                             {"role", inner_.library->role()},
                             {"can_leave_family", r.may_leave()}};
    });
  }
  return info;
}

std::expected<nlohmann::json, ApiError> EngineState::storage() const {
  auto library = this->library();
  if (!library) return std::unexpected(library.error());
  auto disk = library->disk_status();
  if (!disk) return std::unexpected(ApiError::from(disk.error()));
  // The photo folder's path stands for its drive: a ":" in it is an
  // ordinary character here, not a drive letter's.
  const auto folder = qor_text::to_valid_utf8(library->folder().string());
  std::uint64_t photos_bytes = 0;
  if (auto totals = library->photo_totals()) photos_bytes = totals->bytes;
  const std::uint64_t used = disk->total > disk->free ? disk->total - disk->free : 0;
  // The free space at which a stopped guard lets backups run again; on a
  // small volume its margin is less than the usual one.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t resume =
      disk->reserve > most - disk->resume ? most : disk->reserve + disk->resume;
  return nlohmann::json{
      {"drive", folder},
      {"main_folder", folder},
      {"total_bytes", disk->total},
      {"free_bytes", disk->free},
      {"photos_bytes", photos_bytes},
      {"other_bytes", used > photos_bytes ? used - photos_bytes : 0},
      {"guard_bytes", disk->reserve},
      {"resume_bytes", resume},
      {"level", level_name(disk->level)},
  };
}

nlohmann::json EngineState::update_state() {
  return {{"state", "disabled"}, {"reason", "not_in_this_build"}};
}

nlohmann::json EngineState::update_setting() { return {{"available", false}, {"on", false}}; }

std::expected<void, ApiError> EngineState::put_update_setting(const nlohmann::json& body) {
  auto it = body.is_object() ? body.find("on") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_boolean()) {
    return std::unexpected(qor_api::fields::bad_field("on", "must be true or false"));
  }
  return std::unexpected(ApiError::precondition_failed("this build does not check for updates"));
}

std::expected<void, ApiError> EngineState::install_update() {
  return std::unexpected(
      ApiError::precondition_failed("this build does not install updates by itself"));
}

}  // namespace qor_state
