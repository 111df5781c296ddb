#include "qor/roles/usb/make.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "qor/library/diskguard/guard.hpp"
#include "qor/library/diskguard/reserve.hpp"
#include "qor/library/names/names.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "qor/roles/usb/fs_rules.hpp"

namespace qor_roles::usb {

namespace {

bool listed(const std::vector<std::string>& drives, const std::string& drive) {
  return std::ranges::find(drives, drive) != drives.end();
}

// A drive that refuses writes, or vanished under the write, is one the
// person cannot use as it is; other failures keep their own error.
MirrorError write_failure(IndexError e) {
  if (const auto* io = e.get_if<IndexError::Io>()) {
    const std::error_code& c = io->error;
    if (c == std::errc::permission_denied || c == std::errc::read_only_file_system ||
        c == std::errc::no_such_device) {
      return MirrorError::read_only();
    }
  }
  return MirrorError(std::move(e));
}

}  // namespace

std::string mirror_folder_name(std::string_view asked) {
  std::string name = qor_library::names::clean(asked, kMirrorFolderBytes, kDefaultMirrorFolder);
  if (name.size() > kMirrorFolderBytes) {
    name = qor_library::names::fix_reserved(qor_library::names::trim_ends(
        qor_library::names::shorten(name, kMirrorFolderBytes, kMirrorFolderBytes)));
    if (name.empty()) name = kDefaultMirrorFolder;
  }
  return name;
}

std::expected<UsbMirror, MirrorError> make_it_a_mirror(
    std::shared_ptr<const env::Env> env, const std::filesystem::path& state_folder,
    const MakeRequest& request, RecordSink& sink, const qor_crypto::random::EntropyRead& random) {
  if (request.fs == "network") return std::unexpected(MirrorError::unsupported_disk("network"));
  std::error_code ec;
  if (!std::filesystem::is_directory(request.root, ec)) {
    return std::unexpected(MirrorError::not_plugged_in());
  }

  std::optional<std::pair<DriveLayout, MirrorJson>> found;
  for (auto& folder : find_mirror_folders(request.root)) {
    if (folder.second.family == request.family) {
      found = std::move(folder);
      break;
    }
  }

  bool write_new = true;
  std::optional<DriveLayout> layout;
  MirrorJson mirror;
  if (!found) {
    layout.emplace(request.root /
                   mirror_folder_name(request.folder.value_or(std::string(kDefaultMirrorFolder))));
    // Anything there (a link, an unreadable or foreign mirror.json) is not
    // ours to replace.
    if (std::filesystem::symlink_status(layout->mirror_json, ec).type() !=
        std::filesystem::file_type::not_found) {
      return std::unexpected(MirrorError::other_family());
    }
  } else {
    if (listed(request.active_drives, found->second.drive)) {
      return std::unexpected(MirrorError::already_mirror());
    }
    write_new = listed(request.removed_drives, found->second.drive);
    layout.emplace(std::move(found->first));
    mirror = std::move(found->second);
  }

  if (write_new) {
    const qor_library::diskguard::DiskGuard disk(
        request.root, env->disk_guard,
        env->free_space ? env->free_space : qor_library::diskguard::SystemSpace::shared(),
        env->clock);
    auto status = disk.status();
    if (!status) return std::unexpected(MirrorError(std::move(status.error())));
    // The plain reserve, not the guard's margins that shrink on a small
    // volume: a new Mirror starts only where the whole library fits above it.
    const std::uint64_t reserve =
        qor_library::diskguard::reserve_for(status->total, env->disk_guard);
    const std::uint64_t room = status->free > reserve ? status->free - reserve : 0;
    // A volume that tells no size (fusefat gives 0 for all) cannot be
    // judged: the copy pass finds out by the drive filling up.
    if (status->total > 0 && request.needs_bytes > room) {
      return std::unexpected(MirrorError::disk_full(request.needs_bytes, room));
    }
  }

  if (auto made = layout->ensure(env->fs); !made) {
    return std::unexpected(write_failure(std::move(made.error())));
  }

  if (write_new) {
    std::array<std::uint8_t, qor_record::ids::DriveId::size> bytes{};
    const auto filled =
        random ? qor_crypto::random::fill_from(bytes, random) : qor_crypto::random::fill(bytes);
    if (!filled) return std::unexpected(MirrorError::invalid("no random number"));
    qor_record::ids::DriveId id;
    id.bytes = bytes;
    mirror = MirrorJson{};
    mirror.family = request.family;
    mirror.genesis = request.genesis;
    mirror.drive = id.text();
    mirror.name = qor_record::rules::clean_name(request.name);
    mirror.created_ms = env->now_ms();
    mirror.created_by = request.device.text();
    mirror.fs = request.fs;
    if (auto wrote = env->fs.write_json(layout->mirror_json, mirror); !wrote) {
      return std::unexpected(write_failure(std::move(wrote.error())));
    }
  }

  const auto drive = qor_record::ids::DriveId::from_str(mirror.drive);
  if (!drive) return std::unexpected(MirrorError::invalid("drive ID"));

  const qor_record::body::DriveAdded added{
      .drive = *drive, .name = mirror.name, .fs = std::string(record_fs(request.fs))};
  const std::array<qor_record::body::Item, 1> entries{added.item()};
  if (auto appended = sink.append(entries); !appended) {
    // A Mirror the record never heard of would not be offered again as new.
    if (write_new) (void)env->fs.remove_file(layout->mirror_json);
    return std::unexpected(MirrorError::record(appended.error()));
  }

  return UsbMirror::from_parts(std::move(env), std::move(*layout), std::move(mirror), state_folder);
}

}  // namespace qor_roles::usb
