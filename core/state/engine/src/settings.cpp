// This computer's own settings: whether the app starts at sign-in.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/start_with_computer.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kKey = "start_with_computer";

// The shell's function reports a refusal by throwing.
std::optional<std::string> call_shell(const std::function<void(bool)>& fn, bool on) {
  // An empty optional means success, and so does having no shell function: the setting can still
  // be stored then.
  if (!fn) return std::nullopt;
  try {
    fn(on);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

// The first call fills the slot, from the app data folder if there is one and with true otherwise;
// later calls answer from memory. The lock is held during the read, so two first callers cannot
// both load it.
bool EngineState::start_with_computer_now() {
  std::lock_guard lock(swc_slot_mu_);
  if (!swc_slot_)
    swc_slot_ = config_.app_data ? start_with_computer::read(*config_.app_data) : true;
  return *swc_slot_;
}

nlohmann::json EngineState::settings() { return {{kKey, start_with_computer_now()}}; }

std::expected<nlohmann::json, ApiError> EngineState::patch_settings(const nlohmann::json& body) {
  if (!body.is_object())
    return std::unexpected(ApiError::validation_failed("the body must be an object"));
  // nlohmann's objects iterate in key order.
  std::vector<std::pair<std::string, std::string>> bad;
  // Every key is checked before anything changes: a body with a valid start_with_computer and an
  // unknown key "x" is refused whole, with only "x" listed.
  for (const auto& [key, value] : body.items()) {
    if (key == kKey) {
      if (!value.is_boolean()) bad.emplace_back(key, "must be true or false");
    } else {
      bad.emplace_back(key, "is not a setting that can be changed");
    }
  }
  if (!bad.empty()) {
    return std::unexpected(
        ApiError::validation_failed("settings").with_details(ApiError::validation_fields(bad)));
  }
  auto it = body.find(kKey);
  // A body without the key, such as an empty object, changes nothing and gets the current
  // settings.
  if (it == body.end()) return settings();

  const bool on = it->get<bool>();
  // Held until the method returns, so changes run one after another and the value in before stays
  // right for the undo. Readers take only the slot lock and need not wait for the shell or the
  // disk.
  std::lock_guard change(swc_change_mu_);
  const bool before = start_with_computer_now();
  std::function<void(bool)> fn;
  {
    // Copied out so that this lock is not held while the shell's function runs.
    std::lock_guard lock(swc_apply_mu_);
    fn = swc_apply_;
  }
  // The shell goes first, the file second and the slot last. A refusal here leaves file and slot
  // as they were.
  if (auto failed = call_shell(fn, on)) {
    qor_applog::warn(kTarget, "the start at sign-in could not be changed",
                     {qor_applog::flag("on", on), qor_applog::text("why", *failed)});
    return std::unexpected(
        ApiError::internal("the start at sign-in could not be changed on this computer"));
  }
  // Without an app data folder the choice lives only in memory, for as long as this engine does.
  if (config_.app_data) {
    const auto sfs = writer(qor_files::SafeFs::make(config_.clock));
    auto written = qor_library::qordir::make_app_data_folder(*config_.app_data);
    if (written)
      written = qor_library::qordir::write_app_data_json(
          sfs, *config_.app_data / start_with_computer::kFile, start_with_computer::to_json(on));
    if (!written) {
      // The shell has already switched, so it is called again with the old value. If that fails
      // too, it is only logged, and the caller still gets the write error.
      if (auto undo = call_shell(fn, before)) {
        qor_applog::warn(kTarget, "the start at sign-in could not be switched back",
                         {qor_applog::text("error", *undo)});
      }
      return std::unexpected(ApiError::internal("the setting could not be kept: " +
                                                std::string(written.error().message())));
    }
  }
  {
    std::lock_guard lock(swc_slot_mu_);
    swc_slot_ = on;
  }
  return settings();
}

}  // namespace qor_state
