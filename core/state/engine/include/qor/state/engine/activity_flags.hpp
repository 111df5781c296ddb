#pragma once
// Two flags the engine state reads of work that runs beside it, each
// answering "nothing is going on" until that work sets it: the camera and
// card imports, and a family restore being set up.

#include <mutex>
#include <optional>
#include <string>

namespace qor_state {

struct ActivityFlags {
  // Whether a camera or card import is starting or running, under the
  // camera lock.
  bool camera_moving() const {
    std::lock_guard lock(camera_mu);
    return camera_importing;
  }
  void set_camera_moving(bool moving) {
    std::lock_guard lock(camera_mu);
    camera_importing = moving;
  }
  // The state word of a family restore in progress ("setting_up" ...).
  std::optional<std::string> restore_word() const {
    std::lock_guard lock(restore_mu);
    return restore;
  }
  void set_restore_word(std::optional<std::string> word) {
    std::lock_guard lock(restore_mu);
    restore = std::move(word);
  }

  mutable std::mutex camera_mu;
  bool camera_importing = false;
  mutable std::mutex restore_mu;
  std::optional<std::string> restore;
};

}  // namespace qor_state
