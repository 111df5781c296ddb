#pragma once
// Applying the start-with-computer setting. This system has no login-item
// service: the autostart entry is the only mechanism, and the process keeps
// one `StartAtSignIn` for its life.
//
// A removal queued at start runs on its own thread; a change the person
// makes afterwards bumps the generation, so that the stale removal does not
// undo it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "qor/desktop/autostart/entry.hpp"

namespace qor_desktop::autostart {

inline constexpr std::string_view kNoMechanism =
    "this system has no start at sign-in this app knows";

struct AutostartEnv {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  static AutostartEnv from_process();
};

// `$XDG_CONFIG_HOME/autostart`, else `$HOME/.config/autostart`, each only
// when absolute; none otherwise.
std::optional<std::filesystem::path> autostart_folder(const AutostartEnv& env);
// The entry's name: the application id.
std::string_view entry_name();
// No path on this system is moved aside by the system before it runs.
inline bool is_translocated(const std::filesystem::path&) { return false; }

class StartAtSignIn {
 public:
  // `exe` is this program's executable, or the text of the failure to find it.
  StartAtSignIn(std::optional<std::filesystem::path> folder,
                std::expected<std::string, std::string> exe)
      : folder_(std::move(folder)), exe_(std::move(exe)) {}

  std::expected<void, std::string> write_start_at_sign_in();
  std::expected<void, std::string> remove_start_at_sign_in();
  // Whether an entry was removed, or the system's error code.
  std::expected<bool, std::uint32_t> remove_autostart();
  // Removes the entry only when it starts this very copy.
  std::expected<bool, std::string> remove_autostart_of_trashed_copy();

  // The setting as saved, at start: on writes now; off queues a removal on
  // the thread "start-at-sign-in-off". Failures become standard-error lines.
  void register_autostart(bool on);
  // A change of the setting, serialised with other changes.
  std::expected<void, std::string> apply_start_with_computer(bool on);

  // The two halves of a queued removal.
  std::uint64_t queue_removal() { return ++generation_; }
  // Runs the removal unless a later request came after `generation`;
  // false when it was skipped.
  bool run_if_not_stale(std::uint64_t generation);

 private:
  std::optional<std::filesystem::path> folder_;
  std::expected<std::string, std::string> exe_;
  std::mutex apply_lock_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qor_desktop::autostart
