/*
 * Keeps the autostart entry in step with the on/off setting, using the read, write and remove
 * functions of the entry code. Writing compares command lines first, so an entry that already
 * starts this executable is left alone. A removal from a detached thread and a change applied by a
 * caller can meet: they share a lock and a generation counter, and the later request wins.
 */
#include "qor/desktop/autostart/apply.hpp"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "qor/async/thread.hpp"
#include "qor/keystore/secret_service.hpp"

namespace qor_desktop::autostart {

namespace fs = std::filesystem;

namespace {

void stderr_line(std::string_view what, std::string_view why) {
  fmt::print(stderr, "Quorrel: {}: {}\n", what, why);
}

}  // namespace

AutostartEnv AutostartEnv::from_process() {
  AutostartEnv env;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr) env.xdg_config_home = v;
  if (const char* v = std::getenv("HOME"); v != nullptr) env.home = v;
  return env;
}

// A relative value is passed over, not joined to anything: "conf" for XDG_CONFIG_HOME with
// "/home/ada" for HOME gives /home/ada/.config/autostart.
std::optional<fs::path> autostart_folder(const AutostartEnv& env) {
  if (env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute()) {
    return fs::path(*env.xdg_config_home) / "autostart";
  }
  if (env.home && fs::path(*env.home).is_absolute())
    return fs::path(*env.home) / ".config" / "autostart";
  return std::nullopt;
}

std::string_view entry_name() { return qor_keystore::kApplicationId; }

std::expected<void, std::string> StartAtSignIn::write_start_at_sign_in() {
  if (!exe_) return std::unexpected(exe_.error());
  if (is_translocated(*exe_))
    return std::unexpected(std::string("Move the app to Applications first"));
  if (!folder_) return std::unexpected(std::string(kNoMechanism));
  const std::string mine = command_line(*exe_);
  auto current = imp::read(*folder_, entry_name());
  if (!current) return std::unexpected(std::string(current.error().message()));
  // A missing or foreign entry reads as an empty optional, which equals no string, so it goes on
  // to be written.
  if (*current == mine) return {};
  const auto exe = writable_exe(mine);
  // No system call failed here, so the error carries code 0.
  if (!exe) return std::unexpected(std::string(AutostartError(0).message()));
  if (auto w = write(*folder_, entry_name(), *exe); !w) {
    return std::unexpected(std::string(w.error().message()));
  }
  return {};
}

std::expected<bool, std::uint32_t> StartAtSignIn::remove_autostart() {
  // Without a folder there is no entry to take away, which counts as nothing removed, not as a
  // failure.
  if (!folder_) return false;
  auto r = remove(*folder_, entry_name());
  if (!r) return std::unexpected(r.error().os_code());
  return *r;
}

std::expected<void, std::string> StartAtSignIn::remove_start_at_sign_in() {
  auto r = remove_autostart();
  if (!r) return std::unexpected(std::string(AutostartError(r.error()).message()));
  return {};
}

std::expected<bool, std::string> StartAtSignIn::remove_autostart_of_trashed_copy() {
  if (!exe_ || !folder_) return false;
  auto current = imp::read(*folder_, entry_name());
  if (!current) return std::unexpected(std::string(current.error().message()));
  if (*current != command_line(*exe_)) return false;
  auto r = remove(*folder_, entry_name());
  if (!r) return std::unexpected(std::string(r.error().message()));
  return *r;
}

bool StartAtSignIn::run_if_not_stale(std::uint64_t generation) {
  std::lock_guard lock(apply_lock_);
  // Compared under the lock, so no applied change can run between the check and the removal. If
  // the removal was queued as 1 and a change has since made the counter 2, it is skipped.
  if (generation_.load() != generation) return false;
  if (auto r = remove_start_at_sign_in(); !r)
    stderr_line("start at sign-in not removed", r.error());
  return true;
}

void StartAtSignIn::register_autostart(bool on) {
  if (on) {
    if (auto r = write_start_at_sign_in(); !r)
      stderr_line("start at sign-in not registered", r.error());
    return;
  }
  const auto generation = queue_removal();
  try {
    // The detached thread keeps a bare pointer to this object, which must outlive it.
    qor_async::start_thread("start-at-sign-in-off", [this, generation] {
      run_if_not_stale(generation);
    }).detach();
  } catch (const std::exception&) {
    fmt::print(stderr, "Quorrel: start at sign-in not removed: no thread\n");
  }
}

std::expected<void, std::string> StartAtSignIn::apply_start_with_computer(bool on) {
  // Bumped before taking the lock, so a removal still waiting for it finds itself stale; one
  // already running finishes first and this change then has the last word.
  ++generation_;
  std::lock_guard lock(apply_lock_);
  return on ? write_start_at_sign_in() : remove_start_at_sign_in();
}

}  // namespace qor_desktop::autostart
