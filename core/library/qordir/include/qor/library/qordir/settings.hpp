#pragma once
// settings.json: the settings the Photo home keeps for the whole family.
// Every member has a default, so a missing member, or a missing file,
// reads as the factory settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

// Whether the family's recovery words were written down. Any text but
// "pending" and "saved" reads as `unknown`.
enum class RecoveryWordsMark : std::uint8_t { pending, saved, unknown };

std::string_view mark_text(RecoveryWordsMark mark);
RecoveryWordsMark mark_from_text(std::string_view text);

// The free-space guard's limits.
struct DiskGuardSettings {
  double min_free_percent = 2.0;
  double min_free_gb = 10.0;
  double warn_margin_gb = 25.0;

  bool operator==(const DiskGuardSettings&) const = default;
};

struct Settings {
  DiskGuardSettings disk_guard;
  bool album_folders = true;
  double view_cache_gb = 20.0;
  std::uint64_t trash_days = 30;
  std::uint64_t mirror_warning_days = 14;
  std::uint64_t missing_after_min = 10;
  bool set_file_times = true;
  std::optional<RecoveryWordsMark> recovery_words;
  // Top-level members a newer version wrote, kept as read and written back.
  nlohmann::json unknown{};

  static std::optional<Settings> from_json(const nlohmann::json& value);
  bool operator==(const Settings&) const = default;
};

void to_json(nlohmann::ordered_json& out, const DiskGuardSettings& guard);
// "v" first, then the members in the order above (no mark, no member),
// then the unknown ones.
void to_json(nlohmann::ordered_json& out, const Settings& settings);

// The settings as a free value with the same members.
nlohmann::json settings_value(const Settings& settings);

// Sets one member of settings.json and keeps every other one, also those
// this program does not know. A missing file starts from the defaults, so
// that the new file holds every setting. The file is written as a free
// value: members in ascending order of their keys.
Result<void> edit_settings_member(const qor_files::SafeFs& sfs, const std::filesystem::path& path,
                                  std::string_view key, nlohmann::json value);
Result<void> set_recovery_words_mark(const qor_files::SafeFs& sfs,
                                     const std::filesystem::path& path, RecoveryWordsMark mark);

}  // namespace qor_library::qordir
