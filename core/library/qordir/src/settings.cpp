/*
 * Converts the settings document between JSON and Settings, and changes single members of the
 * stored file. Reading goes through JsonMembers, which remembers a failure so that one check at
 * the end decides the outcome. Members it does not know travel in the unknown field and are put
 * back on writing. Single edits bypass Settings and work on the raw JSON value, so the other
 * members stay as they were read.
 */
#include "qor/library/qordir/settings.hpp"

#include "qor/library/qordir/json_members.hpp"

namespace qor_library::qordir {

std::string_view mark_text(RecoveryWordsMark mark) {
  switch (mark) {
    case RecoveryWordsMark::pending: return "pending";
    case RecoveryWordsMark::saved: return "saved";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumeration.
    case RecoveryWordsMark::unknown: break;
  }
  return "unknown";
}

// Unrecognised text is not an error: "later" would read as unknown, and the document still loads.
RecoveryWordsMark mark_from_text(std::string_view text) {
  if (text == "pending") return RecoveryWordsMark::pending;
  if (text == "saved") return RecoveryWordsMark::saved;
  return RecoveryWordsMark::unknown;
}

std::optional<Settings> Settings::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  Settings s;
  if (const auto* guard = m.find("disk_guard")) {
    JsonMembers g(*guard);
    // Supplies the value for each absent member: a disk_guard holding only min_free_gb keeps the
    // defaults for the other two.
    const DiskGuardSettings d;
    s.disk_guard.min_free_percent = g.number_or("min_free_percent", d.min_free_percent);
    s.disk_guard.min_free_gb = g.number_or("min_free_gb", d.min_free_gb);
    s.disk_guard.warn_margin_gb = g.number_or("warn_margin_gb", d.warn_margin_gb);
    // The nested reader keeps its own state. Without this step a text such as "10" for min_free_gb
    // would go unnoticed by the check on the outer reader.
    if (!g.ok()) m.fail();
  }
  s.album_folders = m.flag_or("album_folders", s.album_folders);
  s.view_cache_gb = m.number_or("view_cache_gb", s.view_cache_gb);
  s.trash_days = m.u64_or("trash_days", s.trash_days);
  s.mirror_warning_days = m.u64_or("mirror_warning_days", s.mirror_warning_days);
  s.missing_after_min = m.u64_or("missing_after_min", s.missing_after_min);
  s.set_file_times = m.flag_or("set_file_times", s.set_file_times);
  if (auto mark = m.opt_text("recovery_words")) s.recovery_words = mark_from_text(*mark);
  if (!m.ok()) return std::nullopt;
  s.unknown = m.unknown();
  return s;
}

void to_json(nlohmann::ordered_json& out, const DiskGuardSettings& guard) {
  out = nlohmann::ordered_json::object();
  out["min_free_percent"] = json_number(guard.min_free_percent);
  out["min_free_gb"] = json_number(guard.min_free_gb);
  out["warn_margin_gb"] = json_number(guard.warn_margin_gb);
}

void to_json(nlohmann::ordered_json& out, const Settings& s) {
  out = nlohmann::ordered_json::object();
  out["v"] = kDocVersion;
  out["disk_guard"] = s.disk_guard;
  out["album_folders"] = s.album_folders;
  out["view_cache_gb"] = json_number(s.view_cache_gb);
  out["trash_days"] = s.trash_days;
  out["mirror_warning_days"] = s.mirror_warning_days;
  out["missing_after_min"] = s.missing_after_min;
  out["set_file_times"] = s.set_file_times;
  // Left out when unset, so a document that never had the mark does not gain one by being
  // rewritten.
  if (s.recovery_words) out["recovery_words"] = mark_text(*s.recovery_words);
  put_unknown(out, s.unknown);
}

// The detour through ordered_json is needed because the conversions above are written for that
// type. The plain json result sorts its members by name.
nlohmann::json settings_value(const Settings& settings) {
  return nlohmann::json(nlohmann::ordered_json(settings));
}

Result<void> edit_settings_member(const qor_files::SafeFs& sfs, const std::filesystem::path& path,
                                  std::string_view key, nlohmann::json value) {
  auto doc = read_json<nlohmann::json>(path);
  // Returning here, before the write, leaves a file that cannot be read or parsed exactly as it
  // is.
  if (!doc) return std::unexpected(doc.error());
  // With no file yet, the edit starts from the complete default document, so the new file holds
  // the defaults beside the edited member.
  nlohmann::json edited = *doc ? std::move(**doc) : settings_value(Settings{});
  edited[std::string(key)] = std::move(value);
  return sfs.write_json(path, edited);
}

Result<void> set_recovery_words_mark(const qor_files::SafeFs& sfs,
                                     const std::filesystem::path& path, RecoveryWordsMark mark) {
  return edit_settings_member(sfs, path, "recovery_words", std::string(mark_text(mark)));
}

}  // namespace qor_library::qordir
