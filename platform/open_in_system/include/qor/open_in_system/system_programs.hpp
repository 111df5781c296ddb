#pragma once
// The runner that hands a path to the host's programs. Each child runs with
// only the environment its plan gives and its standard streams on
// /dev/null; a thread of its own waits for it, and the caller waits at most
// 3 s for that thread, so a file manager or player that stays open never
// holds the engine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "qor/clock/clock.hpp"
#include "qor/open_in_system/plans.hpp"

namespace qor_open_in_system {

// Which kind of step worked.
enum class Started : std::uint8_t { shell_call = 0, explorer_start = 1, program = 2 };
std::string_view started_name(Started s);

enum class OpenFailure : std::uint8_t { refused = 0, nothing_started = 1 };

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // 2 opened; 0 the path was refused; 1 nothing could be started.
  virtual std::uint8_t open(OpenAction action, const std::filesystem::path& path) const = 0;
  virtual std::expected<Started, OpenFailure> open_reporting(
      OpenAction action, const std::filesystem::path& path) const = 0;
};

class SystemPrograms final : public SystemOpener {
 public:
  SystemPrograms(HostFacts facts, qor_clock::SharedClock clock);

  std::uint8_t open(OpenAction action, const std::filesystem::path& path) const override;
  std::expected<Started, OpenFailure> open_reporting(
      OpenAction action, const std::filesystem::path& path) const override;

  const HostFacts& facts() const { return facts_; }

 private:
  HostFacts facts_;
  qor_clock::SharedClock clock_;
};

struct Host {
  // Reads a variable of the engine's environment; none when unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  // The facts of a host of `kind`, with the engine's own environment and
  // the desktop tools found at their fixed places.
  static HostFacts detect(HostKind kind);
  static HostFacts detect(HostKind kind, const Lookup& env,
                          const std::function<bool(const std::filesystem::path&)>& executable);
};

}  // namespace qor_open_in_system
