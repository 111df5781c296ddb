#pragma once
// A family restore that waits for one of the family's phones, or has
// ended: what the page shows of it and the changes the wait makes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/async/notify.hpp"

namespace qor_state {

inline constexpr std::string_view kWaitingForPhone = "waiting_for_phone";
inline constexpr std::string_view kSettingUp = "setting_up";
inline constexpr std::string_view kRestoreDone = "done";
inline constexpr std::string_view kRestoreFailed = "failed";

struct RestoreLive {
  std::string restore_id;
  std::string link;
  std::string qr_svg;
  std::vector<std::string> removed_devices;
  std::optional<std::string> family_name;
  std::optional<std::string> phone_name;
  // A code word: "cancelled", "timeout" or "internal".
  std::optional<std::string> error;
  std::string state = std::string(kWaitingForPhone);
  // Wakes the wait to stop it; only while waiting for a phone.
  std::optional<qor_async::Notify> cancel;
  // "words_not_current", shown while waiting.
  std::optional<std::string> reason;

  nlohmann::json json() const;
};

// "rs_" and the lower-case hex of the wall milliseconds modulo 65536.
std::string restore_id_of(std::uint64_t wall_ms);

namespace restore_change {
struct PhoneAnswered {};
struct BackToWaiting {
  qor_async::Notify cancel;
};
struct Done {
  std::optional<std::string> family_name;
  std::optional<std::string> phone_name;
  std::vector<std::string> removed_devices;
};
struct Failed {
  std::string error;
};
struct WordsNotCurrent {};
}  // namespace restore_change

using RestoreChange =
    std::variant<restore_change::PhoneAnswered, restore_change::BackToWaiting, restore_change::Done,
                 restore_change::Failed, restore_change::WordsNotCurrent>;

// The change applied to `live`.
void apply_restore_change(RestoreLive& live, RestoreChange change);

}  // namespace qor_state
