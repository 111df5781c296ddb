// The terms the person accepted and the remembered main folder, both in
// config.json of the app-data folder.
#include <limits>

#include <fmt/format.h>

#include "log_target.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
// Returns the given file access unchanged unless a write step is set in seams_, which is then
// hooked in.
qor_files::SafeFs EngineState::writer(qor_files::SafeFs base) const {
  return seams_.write_step ? base.with_step_hook(seams_.write_step) : base;
}

// Logs nothing on failure, unlike remembered_folder(): no app-data folder, a pending start over, a
// read error and an absent file all give none.
std::optional<qor_library::qordir::AppConfig> EngineState::read_config_quiet() const {
  if (!config_.app_data || start_over_pending()) return std::nullopt;
  auto config = qor_library::qordir::read_app_config(*config_.app_data);
  if (!config || !*config) return std::nullopt;
  return std::move(**config);
}

// Has three endings: an error, the accepted time and version, or an empty optional when newer
// terms are already recorded and nothing is written.
std::expected<std::optional<nlohmann::json>, ApiError> EngineState::accept_terms(
    const nlohmann::json& body) {
  // The version is optional: a body that is no object, or has no version or a null one, skips the
  // check. The form is tested before the value, so "abc" gives a field error, while a well-formed
  // but different date gives a conflict.
  if (body.is_object()) {
    auto it = body.find("version");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string() ||
          !qor_library::qordir::is_terms_version(it->get_ref<const std::string&>())) {
        return std::unexpected(qor_api::fields::bad_field("version", "must be a date, YYYY-MM-DD"));
      }
      if (it->get_ref<const std::string&>() != kTermsVersion) {
        return std::unexpected(ApiError::conflict("the page and the engine differ")
                                   .with_details({{"reason", "terms_version_differs"},
                                                  {"engine_version", kTermsVersion}}));
      }
    }
  }
  if (!config_.app_data)
    return std::unexpected(ApiError::precondition_failed("no app data folder"));
  if (start_over_pending()) return std::unexpected(ApiError::precondition_failed("no family yet"));
  // Keeps an older engine from overwriting the acceptance of newer terms. Dates written YYYY-MM-DD
  // sort as text in time order, "2025-01-02" after "2024-12-31", which is why the recorded value
  // must have that form before it is compared. An equal version is written again with the new
  // time.
  if (auto recorded = terms_record(); recorded &&
                                      qor_library::qordir::is_terms_version(recorded->first) &&
                                      recorded->first > kTermsVersion) {
    return std::optional<nlohmann::json>{};
  }

  // Read once, so that the file and the answer carry the same time.
  const auto now = now_ms();
  {
    // Held across the write so that the library cannot be closed or
    // replaced while its writer records the terms.
    std::lock_guard lock(inner_mu_);
    if (!inner_.library) return std::unexpected(ApiError::precondition_failed("no family yet"));
    // Without a config.json there is no folder to tie the terms to yet.
    if (auto existing = qor_library::qordir::read_app_config(*config_.app_data);
        existing && !*existing) {
      return std::unexpected(ApiError::precondition_failed("no family yet"));
    }
    auto written = qor_library::qordir::write_terms(*config_.app_data, kTermsVersion,
                                                    static_cast<std::uint64_t>(now),
                                                    writer(inner_.library->safe_fs()));
    if (!written) {
      return std::unexpected(ApiError::internal(
          fmt::format("the terms could not be kept: {}", written.error().message())));
    }
  }
  qor_applog::info(kTarget, "terms accepted", {qor_applog::text("version", kTermsVersion)});
  return nlohmann::json{{"accepted_ms", now}, {"version", kTermsVersion}};
}

// None means either no readable config or a config without accepted terms.
std::optional<EngineState::TermsRecord> EngineState::terms_record() const {
  auto config = read_config_quiet();
  if (!config) return std::nullopt;
  return config->terms();
}

// Returns nothing to the caller: a failed write only leaves a warning in the log.
void EngineState::remember_folder(const Library& library) const {
  if (!config_.app_data) return;
  if (auto r = library.remember_in(*config_.app_data); !r) {
    qor_applog::warn(kTarget, "the app's pointer file could not be written",
                     {qor_applog::text("error", r.error().message())});
  }
}

// An absent file gives none silently, as on a first start; only a file that cannot be read is
// logged.
std::optional<std::filesystem::path> EngineState::remembered_folder() const {
  if (!config_.app_data || start_over_pending()) return std::nullopt;
  auto config = qor_library::qordir::read_app_config(*config_.app_data);
  if (!config) {
    qor_applog::warn(kTarget, "the app's pointer file could not be read; first start is shown",
                     {qor_applog::text("error", config.error().message())});
    return std::nullopt;
  }
  if (!*config) return std::nullopt;
  return std::filesystem::path((*config)->main_folder);
}

}  // namespace qor_state
