#pragma once
// A join of an existing family while it runs, or after it ended: what the
// page shows of it, the command channel to its pairing, and the changes the
// join makes to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "qor/async/mpsc.hpp"
#include "qor/roles/computer_plan/suggest.hpp"

namespace qor_state {

inline constexpr std::string_view kJoinConnecting = "connecting";
inline constexpr std::string_view kJoinChooseRole = "choose_role";
inline constexpr std::string_view kJoinWaiting = "waiting_for_photo_home";
inline constexpr std::string_view kJoinDone = "done";
inline constexpr std::string_view kJoinFailed = "failed";

// Role numbers of a join: 0 Photo home, 1 Mirror, 2 Viewer, 3 phone,
// 4 browser (the record's role code less one); none is 255.
inline constexpr std::uint8_t kNoRole = 255;
// The command that ends the pairing as "cancelled".
inline constexpr std::uint8_t kJoinCancel = 6;

// The pairing's command channel: a role number, or the cancel.
using JoinCommands = qor_async::mpsc::Sender<std::uint8_t>;

struct JoinLive {
  std::string join_id;
  std::string state = std::string(kJoinConnecting);
  std::optional<std::string> code;
  std::optional<std::string> family_name;
  std::optional<std::string> photo_home_name;
  std::optional<std::string> error;
  // Dropped once the join ends.
  std::optional<JoinCommands> commands;
  std::optional<qor_roles::computer_plan::suggest::RoleSuggestion> role_options;
  bool fat32 = false;
  std::uint8_t proposed_role = kNoRole;
  std::uint8_t role = kNoRole;

  // Still connecting, choosing a role or waiting for the Photo home.
  bool running() const;
  // {"join_id", "state", "code", "family_name", "photo_home_name", "role"
  // (its word only when done), "proposed_role", "role_options", "error"}.
  nlohmann::json json() const;
};

// "jn_" and the lower-case hex of the wall milliseconds modulo 65536.
std::string join_id_of(std::uint64_t wall_ms);

// The word of a role number; none for kNoRole and numbers past 4.
std::optional<std::string_view> join_role_word(std::uint8_t role);

namespace join_change {
// The Photo home answered with the code to compare.
struct RoleOffered {
  std::string code;
  std::string photo_home_name;
  std::string family_name;
  std::uint8_t proposed_role = kNoRole;
  std::optional<qor_roles::computer_plan::suggest::RoleSuggestion> role_options;
};
// The person chose a role: the Photo home's person decides now.
struct Waiting {
  std::uint8_t role = kNoRole;
};
// The family gave this computer its role; the state stays.
struct RoleGiven {
  std::uint8_t role = kNoRole;
};
struct Joined {};
struct Failed {
  std::string error;
};
}  // namespace join_change

using JoinChange = std::variant<join_change::RoleOffered, join_change::Waiting,
                                join_change::RoleGiven, join_change::Joined, join_change::Failed>;

void apply_join_change(JoinLive& live, JoinChange change);

}  // namespace qor_state
