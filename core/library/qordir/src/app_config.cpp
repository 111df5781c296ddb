/*
 * Keeps the app's own config document in a per-user data folder found from the environment.
 * Reading goes through `read_json`, so the version is checked before `from_json` sees the value.
 * Writing makes the private folder first, then passes indented JSON to the safe writer. Storing
 * accepted terms is a read, a change and a full rewrite of the same document.
 */
#include "qor/library/qordir/app_config.hpp"

#include <cstdlib>

#include "qor/files/fsutil/private.hpp"
#include "qor/library/qordir/json_members.hpp"

namespace qor_library::qordir {

namespace fs = std::filesystem;

// A version without a time, or a time without a version, counts as no acceptance.
std::optional<std::pair<std::string, std::uint64_t>> AppConfig::terms() const {
  if (!terms_version || !terms_accepted_ms) return std::nullopt;
  return std::pair{*terms_version, *terms_accepted_ms};
}

std::optional<AppConfig> AppConfig::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  AppConfig c;
  c.main_folder = m.text("main_folder");
  c.device = m.text("device");
  c.folder_instance = m.text("folder_instance");
  c.terms_version = m.opt_text("terms_version");
  c.terms_accepted_ms = m.opt_u64("terms_accepted_ms");
  if (!m.ok()) return std::nullopt;
  // Must come after all getters: it returns whatever has not been asked for by then.
  c.unknown = m.unknown();
  return c;
}

void to_json(nlohmann::ordered_json& out, const AppConfig& c) {
  out = nlohmann::ordered_json::object();
  out["v"] = kDocVersion;
  out["main_folder"] = c.main_folder;
  out["device"] = c.device;
  out["folder_instance"] = c.folder_instance;
  // An absent value leaves its member out instead of writing null; `opt_text` reads both as none.
  if (c.terms_version) out["terms_version"] = *c.terms_version;
  if (c.terms_accepted_ms) out["terms_accepted_ms"] = *c.terms_accepted_ms;
  put_unknown(out, c.unknown);
}

// Empty text stands for an unset variable. "/data" as the second argument wins over any home;
// "data" is passed over, so home "/home/u" leads to a folder under "/home/u/.local/share".
std::optional<fs::path> app_data_folder_from(std::string_view home,
                                             std::string_view xdg_data_home) {
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (!xdg_data_home.empty() && xdg_data_home.front() == '/')
    return fs::path(xdg_data_home) / "quorrel";
  if (!home.empty() && home.front() == '/') return fs::path(home) / ".local" / "share" / "quorrel";
  return std::nullopt;
}

std::optional<fs::path> app_data_folder() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // `getenv` gives null for an unset variable, and a string_view must not be built from null.
  return app_data_folder_from(home ? home : "", xdg ? xdg : "");
}

Result<std::optional<AppConfig>> read_app_config(const fs::path& folder) {
  return read_json<AppConfig>(folder / kAppConfigFile);
}

Result<void> make_app_data_folder(const fs::path& folder) {
  if (auto r = qor_files::fsutil::private_folder(folder); !r)
    return std::unexpected(IndexError::io("create folder", folder, r.error().error_code()));
  return {};
}

Result<void> write_app_data_json(const qor_files::SafeFs& sfs, const fs::path& path,
                                 const nlohmann::ordered_json& doc) {
  std::string text;
  // `dump` throws on text that is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IndexError::json(path, e.what()));
  }
  if (auto r = sfs.write_with(path, text, {.mode = 0600}); !r) return std::unexpected(r.error());
  return {};
}

Result<void> write_app_config(const fs::path& folder, const AppConfig& config,
                              const qor_files::SafeFs& sfs) {
  if (auto r = make_app_data_folder(folder); !r) return r;
  return write_app_data_json(sfs, folder / kAppConfigFile, nlohmann::ordered_json(config));
}

Result<void> write_terms(const fs::path& folder, std::string_view version,
                         std::uint64_t accepted_ms, const qor_files::SafeFs& sfs) {
  auto config = read_app_config(folder);
  if (!config) return std::unexpected(config.error());
  // Without a config there is nothing to add the terms to: a file holding them alone would fail
  // `from_json`, which requires three other members. The call still succeeds.
  if (!*config) return {};
  AppConfig updated = std::move(**config);
  updated.terms_version = std::string(version);
  updated.terms_accepted_ms = accepted_ms;
  return write_app_config(folder, updated, sfs);
}

// Checks the shape only: ten characters, dashes at indexes 4 and 7, digits elsewhere. "1234-56-78"
// passes, as no calendar is consulted.
bool is_terms_version(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (i == 4 || i == 7) ? c == '-' : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace qor_library::qordir
