#pragma once
// Holds a Mirror back when too much of it would change within an hour: the
// batch waits, the trip is written into a small guard file on this
// computer with a few example paths, and later batches wait too until a
// person approves (one approval lets one covered batch through within the
// hour). A guard file that cannot be read holds everything back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_roles::usb::guard {

inline constexpr std::uint64_t kWindowMs = 3'600'000;
inline constexpr std::uint64_t kApprovalMs = 3'600'000;
inline constexpr std::uint64_t kHardLimit = 500;
inline constexpr std::uint64_t kShareFloor = 19;
inline constexpr std::uint64_t kSharePercent = 5;
inline constexpr std::size_t kExamples = 5;

struct Recent {
  std::uint64_t at_ms = 0;
  std::uint64_t n = 0;
  bool operator==(const Recent&) const = default;
};

struct Approval {
  std::uint64_t at_ms = 0;
  std::uint64_t for_files = 0;
  bool operator==(const Approval&) const = default;
};

// All zero with no examples: the trip of a guard file that cannot be read.
struct Trip {
  std::uint64_t at_ms = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t files_total = 0;
  std::vector<std::string> examples;
  bool operator==(const Trip&) const = default;
};

struct GuardFile {
  std::vector<Recent> recent;
  std::optional<Trip> triggered;
  std::optional<Approval> approved;

  static std::optional<GuardFile> from_json(const nlohmann::json& value);
  bool operator==(const GuardFile&) const = default;
};

void to_json(nlohmann::ordered_json& out, const GuardFile& file);

// The guard file's bytes by the versioned reading rule.
Result<GuardFile> parse_guard_file(std::string_view bytes, const std::filesystem::path& path);

// Proceed, or the trip that holds the batch back.
struct Verdict {
  std::optional<Trip> tripped;
  bool proceed() const { return !tripped; }
};

class MassGuard {
 public:
  MassGuard(std::filesystem::path path, qor_files::SafeFs fs)
      : path_(std::move(path)), fs_(std::move(fs)) {}

  const std::filesystem::path& path() const { return path_; }

  // Whether an approval usable at `now` is in the file.
  bool approval_open(std::uint64_t now) const;
  // The decision on a batch of `changed` changes on a Mirror of `total`
  // files; `examples` are paths of the batch (the first 5 are kept). A
  // failed write is returned instead of a verdict.
  std::expected<Verdict, MirrorError> check(std::uint64_t now, std::uint64_t changed,
                                            std::uint64_t total,
                                            const std::vector<std::string>& examples) const;
  // A batch of n changes goes ahead.
  std::expected<void, MirrorError> applied(std::uint64_t now, std::uint64_t n) const;
  // The person's answer to an open trip; true while the trip stays open.
  std::expected<bool, MirrorError> resolve(std::uint64_t now, bool approve) const;
  // The open trip; the zero trip for a file that cannot be read.
  std::optional<Trip> triggered() const;

 private:
  // The file as it is, a fresh one when absent, or a fresh one with the
  // zero trip when it cannot be read.
  GuardFile load() const;
  std::expected<void, MirrorError> save(const GuardFile& file) const;

  std::filesystem::path path_;
  qor_files::SafeFs fs_;
};

}  // namespace qor_roles::usb::guard
