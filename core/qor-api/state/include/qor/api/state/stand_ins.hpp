#pragma once
// What the engine state reads of parts that are not held by it yet, each
// answering "nothing is going on" until something sets it: the move of
// the Photo home role to another computer, the camera and card imports,
// and a family restore being set up.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qor_api::state {

// The move of the Photo home role to another computer, in memory only
// (no move.json and no pulls yet): the move pairing's session number, the
// target once it joined, and whether the move finished or this computer
// moved its role away. One lock, never held while anything else is asked.
class Moves {
 public:
  struct Target {
    std::string to_id;
    std::optional<std::string> to_name;
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> done_ms;
  };

  bool moved_away() const {
    std::lock_guard lock(mu_);
    return moved_away_;
  }
  void set_moved_away(bool moved) {
    std::lock_guard lock(mu_);
    moved_away_ = moved;
  }
  std::optional<std::uint64_t> pairing_id() const {
    std::lock_guard lock(mu_);
    return pairing_id_;
  }
  void set_pairing_id(std::uint64_t id) {
    std::lock_guard lock(mu_);
    pairing_id_ = id;
  }
  // The new computer joined through the move pairing: the copy begins.
  void target_joined(std::string to_id, std::optional<std::string> to_name, std::uint64_t at_ms) {
    std::lock_guard lock(mu_);
    target_ = Target{std::move(to_id), std::move(to_name), at_ms, std::nullopt};
  }
  // The target holds a complete copy: the move is done, and this computer
  // has moved its family away.
  void finish(std::uint64_t at_ms) {
    std::lock_guard lock(mu_);
    if (!target_) return;
    target_->done_ms = at_ms;
    moved_away_ = true;
  }
  // Whether a move of the Photo home to a new computer runs: one was
  // started, or its target joined and the copy has not finished.
  bool in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_ || (target_ && !target_->done_ms);
  }
  void set_in_flight(bool running) {
    std::lock_guard lock(mu_);
    in_flight_ = running;
  }
  // Forgets the move's live state (a start over).
  void clear() {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    moved_away_ = false;
    pairing_id_.reset();
    target_.reset();
  }
  // The pairing id is cleared; a move that has not finished is dropped.
  void cancel() {
    std::lock_guard lock(mu_);
    pairing_id_.reset();
    if (target_ && !target_->done_ms) target_.reset();
  }
  // As GET /api/v1/move shows it: "none", "waiting" with "pairing_id", or
  // "copying" / "done" with the target.
  nlohmann::json move_json() const {
    std::lock_guard lock(mu_);
    if (target_) {
      return {{"state", target_->done_ms ? "done" : "copying"},
              {"to_id", target_->to_id},
              {"to_name", target_->to_name ? nlohmann::json(*target_->to_name) : nlohmann::json()},
              {"started_ms", target_->started_ms},
              {"done_ms", target_->done_ms ? nlohmann::json(*target_->done_ms) : nlohmann::json()},
              {"copies", nlohmann::json::array()}};
    }
    if (pairing_id_) return {{"state", "waiting"}, {"pairing_id", id_text(*pairing_id_)}};
    return {{"state", "none"}};
  }
  // The move target's pulls: none.
  nlohmann::json pulls_json() const { return nlohmann::json::array(); }

 private:
  static std::string id_text(std::uint64_t id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[id & 0xf]);
      id >>= 4;
    } while (id != 0);
    return "pr_" + digits;
  }

  mutable std::mutex mu_;
  bool moved_away_ = false;
  std::optional<std::uint64_t> pairing_id_;
  std::optional<Target> target_;
  bool in_flight_ = false;
};

struct StandIns {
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

}  // namespace qor_api::state
