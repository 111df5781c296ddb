// Who the engine is, as the page asks before it draws anything, and the
// fixed answers of a build that neither checks for nor installs updates.
#include "qor/api/state/engine_state.hpp"

namespace qor_api::state {
namespace {

std::string_view packaging_name(std::uint8_t code) {
  switch (code) {
    case 0: return "not_packaged";
    case 1: return "packaged";
    default: return "unknown";
  }
}

}  // namespace

nlohmann::json EngineState::engine_info() {
  nlohmann::json info{
      {"api_version", "1.0"},
      {"engine_version", config_.app_version},
      {"platform", "linux"},
      {"headless", config_.headless},
      {"packaging", packaging_name(packaging())},
      {"setup_done", step() == Step::done},
      {"key_store", key_store_name()},
  };
  if (auto wait = key_store_waiting()) info["key_store_wait"] = *wait;
  if (auto note = key_choice_note(); note && note->earlier_key_set_aside) {
    info["key_store_notice"] = "earlier_key_set_aside";
  }
  if (auto trouble = key_trouble()) info["key_store_problem"] = *trouble;
  if (auto build = build_number()) info["build_number"] = *build;
  if (auto terms = terms_record())
    info["terms"] = {{"accepted_ms", terms->second}, {"version", terms->first}};
  if (auto missing = missing_main_folder()) {
    info["folder_conflict"] = {{"main_folder", missing->string()}, {"reason", "folder_missing"}};
  }
  // The family keys ("family_id", "family_name", "this_device") need the
  // running node, which no family has yet.
  return info;
}

nlohmann::json EngineState::update_state() {
  return {{"state", "disabled"}, {"reason", "not_in_this_build"}};
}

nlohmann::json EngineState::update_setting() { return {{"available", false}, {"on", false}}; }

std::expected<void, ApiError> EngineState::put_update_setting(const nlohmann::json& body) {
  auto it = body.is_object() ? body.find("on") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_boolean()) {
    return std::unexpected(bad_field("on", "must be true or false"));
  }
  return std::unexpected(ApiError::precondition_failed("this build does not check for updates"));
}

std::expected<void, ApiError> EngineState::install_update() {
  return std::unexpected(
      ApiError::precondition_failed("this build does not install updates by itself"));
}

}  // namespace qor_api::state
