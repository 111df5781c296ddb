/*
 * Builds the JSON bodies of the first-start routes from what a FirstStartHost reports, leaving the
 * HTTP answer to the route handlers. The folder check does most of the work: it trims and vets the
 * typed text, measures the folder through check_folder, then adds whether the path exists and
 * which family it already holds. A join and a restore run the same check, and the join reads its
 * "writable" and "existing_family" keys. The check touches the disk synchronously, so the
 * folder-check and join routes run it through run_blocking.
 */
#include "qor/api/routes_setup/first_start.hpp"

#include <sys/stat.h>

#include <system_error>

#include "qor/api/fields/fields.hpp"
#include "qor/api/routes_setup/drives.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/library/diskguard/reserve.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/qrcode/qr_svg.hpp"
#include "qor/text/properties.hpp"

namespace qor_api::routes_setup {
namespace fs = std::filesystem;
namespace {

// The copy gives stat the NUL-terminated text a string_view does not promise. stat follows
// symbolic links, so a link whose target is gone counts as naming nothing, as does a path that
// cannot be read.
bool names_something(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

std::uint64_t count_logs(const fs::path& log_folder) {
  std::error_code ec;
  fs::directory_iterator it(log_folder, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  // A failed increment also turns the iterator into the end one, so an error midway returns the
  // count reached so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().native().ends_with(".log")) ++n;
  }
  return n;
}

}  // namespace

// An absent state, 0 and numbers above 3 all read as "not_saved", so an unknown value never claims
// that the words were saved.
std::string_view recovery_key_name(std::optional<std::uint8_t> state) {
  if (!state) return "not_saved";
  switch (*state) {
    case 1: return "later";
    case 2: return "saved";
    case 3: return "lost";
    default: return "not_saved";
  }
}

nlohmann::json setup_get(const FirstStartHost& host) {
  return nlohmann::json{
      {"family_created", host.family_created()},
      {"recovery_key", recovery_key_name(host.recovery_key())},
      {"step", qor_state::step_name(host.step())},
  };
}

nlohmann::json setup_drives(const FirstStartHost& host) {
  return drives_json(host.drives(), host.fixed_folder());
}

std::expected<nlohmann::json, ApiError> setup_finish(FirstStartHost& host) {
  if (!host.finish_step()) return std::unexpected(ApiError::precondition_failed("no family yet"));
  return nlohmann::json{{"step", "done"}};
}

// Works from default-constructed settings, so the result depends on the drive's total size alone.
std::uint64_t default_reserve(std::uint64_t total) {
  return qor_library::diskguard::margins_for(total, qor_library::diskguard::DiskGuardSettings{})
      .reserve;
}

nlohmann::json existing_family(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return nullptr;
  const qor_library::qordir::QorPaths paths(folder);
  const auto doc =
      qor_library::qordir::read_json<qor_library::qordir::FamilyJson>(paths.family_json);
  // A failed read and a read that yields no document both answer null, which join_steps takes as a
  // folder free to use.
  if (!doc || !*doc) return nullptr;
  return nlohmann::json{
      {"devices", count_logs(paths.log)},
      {"family_id", (*doc)->family},
      {"family_name", (*doc)->family_name},
  };
}

std::expected<nlohmann::json, ApiError> setup_folder_check(std::string_view text,
                                                           const Probe& probe) {
  const std::string_view path = qor_text::trim_white_space(text);
  if (path.empty()) {
    return std::unexpected(ApiError::validation_failed("path is required")
                               .with_details(ApiError::validation_fields({{"path", "required"}})));
  }
  if (!path.starts_with('/')) {
    return std::unexpected(
        ApiError::validation_failed("path must be a full path, like C:\\Family Photos")
            .with_details(ApiError::validation_fields({{"path", "not_absolute"}})));
  }
  // Before anything on the disk is looked at: the folder is the person's
  // text, and such a path would name another folder than the one typed, or
  // none the system can make.
  if (auto unusable = qor_api::fields::unusable_path(path, "path")) {
    return std::unexpected(std::move(*unusable));
  }
  const FolderCheck check = check_folder(path, probe);
  // A total of 0 means the space could not be measured; the drive is then let through instead of
  // being reported as full.
  if (check.total_bytes != 0 && check.free_bytes < default_reserve(check.total_bytes)) {
    return std::unexpected(ApiError::make(
        507, "disk_full", "less free space on this drive than Quorrel always leaves free"));
  }
  // "path" returns the text as typed, spaces included, while the other values use the trimmed
  // path. check_folder measures the nearest existing parent: for /srv/photos/new with only
  // /srv/photos present, "exists" is false and "writable" speaks of /srv/photos. A refusal is a
  // value here, not an error, so the caller decides what it means.
  return nlohmann::json{
      {"path", text},
      {"exists", names_something(path)},
      {"writable", check.writable},
      {"free_bytes", check.free_bytes},
      {"file_system", check.file_system},
      {"hard_links", check.hard_links},
      {"refused", check.refused ? nlohmann::json(*check.refused) : nlohmann::json(nullptr)},
      {"warnings", check.warnings},
      {"existing_family", existing_family(fs::path(std::string(path)))},
  };
}

std::expected<nlohmann::json, ApiError> reconnect_code(const FirstStartHost& host) {
  auto node = host.reconnect_node();
  if (!node) return std::unexpected(node.error());
  const auto role = (*node)->member_role();
  if (role != kPhotoHomeRole) {
    return std::unexpected(
        ApiError::role_not_allowed("only a Photo home shows the reconnect code"));
  }
  const qor_crypto::qr::ReconnectLink link{
      .addresses = (*node)->announce_addrs(),
      .family = (*node)->family_id(),
      .device = qor_crypto::ids::PublicKey::from_device_id((*node)->device_id()),
  };
  auto text = link.to_link();
  if (!text) {
    // Having no address gets a conflict with a reason the page can act on; other link errors
    // become internal ones.
    if (text.error().reason() == qor_crypto::qr::QrError::Reason::no_address) {
      return std::unexpected(ApiError::conflict("this computer has no address a phone could dial")
                                 .with_details(nlohmann::json{{"reason", "no_address"}}));
    }
    return std::unexpected(ApiError::internal(text.error().message()));
  }
  return nlohmann::json{{"link", *text}, {"qr_svg", qor_qrcode::qr_svg(*text)}};
}

}  // namespace qor_api::routes_setup
