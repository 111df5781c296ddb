#pragma once
// Keeps a Linux computer from idle sleep through logind's inhibitor locks
// on the system bus, and, where a GNOME session manager is on the session
// bus, through its own inhibitor too: GNOME suspends on idle by asking the
// session manager, not logind. Only "idle" is blocked, never "sleep": a
// suspend the person asks for still happens.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qor/sleep_inhibit/power.hpp"

namespace qor_sleep_inhibit {

struct LinuxSleepConfig {
  std::string system_bus;
  // None: no session manager is asked.
  std::optional<std::string> session_bus;
  std::filesystem::path power_supply = "/sys/class/power_supply";
  // The longest one bus call may take, in milliseconds.
  int call_timeout_ms = 5000;

  // The buses this process would use: DBUS_SYSTEM_BUS_ADDRESS or the
  // well-known system socket, and DBUS_SESSION_BUS_ADDRESS when set.
  static LinuxSleepConfig from_environment();
};

class LinuxSleep final : public PowerSystem {
 public:
  explicit LinuxSleep(LinuxSleepConfig config);
  ~LinuxSleep() override;  // lets a held request go
  LinuxSleep(const LinuxSleep&) = delete;
  LinuxSleep& operator=(const LinuxSleep&) = delete;

  // The system bus answers and logind has an owner on it.
  bool available() override;
  PowerSource on_battery() override;
  std::expected<void, std::string> hold() override;
  std::expected<void, std::string> release() override;

  bool held() const;

 private:
  struct Held;
  LinuxSleepConfig config_;
  std::unique_ptr<Held> held_;
};

}  // namespace qor_sleep_inhibit
