/*
 * Fixes where things sit on a mirror drive, creates that tree, and converts and reads the JSON
 * document that marks a folder as a mirror. DriveLayout derives its paths from one root, and the
 * other functions take them from there. find_mirror_folders() tries a volume's root and its direct
 * subfolders, and keeps those where read_mirror_json() returns a document.
 */
#include "qor/roles/usb/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/json_members.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/roles/usb/versioned.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;
using qor_library::qordir::JsonMembers;

// Members are initialised in declaration order, so root and then qor must be declared ahead of the
// paths built from them.
DriveLayout::DriveLayout(fs::path root_path)
    : root(std::move(root_path)),
      qor(root / ".qor"),
      log(qor / "log"),
      trash(qor / "trash"),
      incoming(qor / "incoming"),
      mirror_json(qor / "mirror.json"),
      readme(qor / "README.txt"),
      lock(qor / "lock") {}

Result<void> DriveLayout::ensure(const qor_files::SafeFs& fs) const {
  // Parents come before children, so qor is known to be a real folder before anything is created
  // inside it.
  for (const fs::path* folder : {&root, &qor, &log, &trash, &incoming}) {
    if (auto r = fs.create_dir_all(*folder); !r) return r;
    // The hidden tree is the drive's, and the drive may hold links: a write
    // through one would land somewhere on this computer.
    if (folder != &root) {
      struct stat st {};
      // lstat does not follow links, so even a link to a folder fails the S_ISDIR test below. The
      // root is exempt and may be a link.
      if (::lstat(folder->c_str(), &st) != 0)
        return std::unexpected(IndexError::io("create folder", *folder, sys(errno)));
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(IndexError::io("create folder", *folder, sys(ELOOP)));
    }
  }
  struct stat st {};
  // An existing entry of any type, even a dangling link, is left alone, so a readme that was
  // edited is not overwritten.
  if (::lstat(readme.c_str(), &st) == 0) return {};
  std::string text(kReadmeText);
  text.push_back('\n');
  if (auto r = fs.write_replace(readme, text); !r) return std::unexpected(r.error());
  return {};
}

std::optional<MirrorJson> MirrorJson::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  MirrorJson doc;
  doc.family = m.text("family");
  doc.genesis = m.text("genesis");
  doc.drive = m.text("drive");
  doc.name = m.text("name");
  doc.created_ms = m.u64("created_ms");
  doc.created_by = m.text("created_by");
  doc.fs = m.text("fs");
  doc.album_folders = m.text("album_folders");
  // No last_pass is fine and leaves the field empty; a malformed one rejects the whole document.
  if (const auto* lp = m.find("last_pass")) {
    JsonMembers p(*lp);
    LastPass pass;
    pass.by = p.text("by");
    pass.started_ms = p.u64("started_ms");
    pass.finished_ms = p.u64("finished_ms");
    pass.files = p.u64("files");
    pass.bytes = p.u64("bytes");
    pass.skipped = p.u64("skipped");
    if (!p.ok()) return std::nullopt;
    doc.last_pass = std::move(pass);
  }
  // One test after all the reads: the fields filled above mean nothing until it passes.
  if (!m.ok()) return std::nullopt;
  return doc;
}

void to_json(nlohmann::ordered_json& out, const LastPass& pass) {
  out = nlohmann::ordered_json::object();
  out["by"] = pass.by;
  out["started_ms"] = pass.started_ms;
  out["finished_ms"] = pass.finished_ms;
  out["files"] = pass.files;
  out["bytes"] = pass.bytes;
  out["skipped"] = pass.skipped;
}

// ordered_json keeps insertion order, so v comes first. Without a last pass the member is left
// out, not written as null, and from_json() then reads it back as none.
void to_json(nlohmann::ordered_json& out, const MirrorJson& doc) {
  out = nlohmann::ordered_json::object();
  out["v"] = qor_library::qordir::kDocVersion;
  out["family"] = doc.family;
  out["genesis"] = doc.genesis;
  out["drive"] = doc.drive;
  out["name"] = doc.name;
  out["created_ms"] = doc.created_ms;
  out["created_by"] = doc.created_by;
  out["fs"] = doc.fs;
  out["album_folders"] = doc.album_folders;
  if (doc.last_pass) out["last_pass"] = nlohmann::ordered_json(*doc.last_pass);
}

Result<MirrorJson> parse_mirror_json(std::string_view bytes, const fs::path& path) {
  return parse_versioned<MirrorJson>(bytes, path);
}

// There are three outcomes: a document, no value when the root or the file does not exist, and an
// error for everything else, such as a file that is too large or does not parse.
Result<std::optional<MirrorJson>> read_mirror_json(const DriveLayout& layout) {
  const fs::path& path = layout.mirror_json;
  // The file is then looked up from this descriptor, so the root's path is not resolved a second
  // time.
  const int root = ::open(layout.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IndexError::io("read", path, sys(errno)));
  }
  drive_fs::Fd root_fd(root);
  auto fd = drive_fs::open_regular_beneath(root_fd.get(), ".qor/mirror.json");
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(IndexError::io("read", path, fd.error()));
  }
  // The cap keeps a huge file on the drive from being read into memory whole.
  auto bytes = drive_fs::read_all(fd->get(), kMirrorJsonLimit);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large)
      return std::unexpected(IndexError::json(path, "the file is too large"));
    return std::unexpected(IndexError::io("read", path, bytes.error()));
  }
  auto doc = parse_mirror_json(*bytes, path);
  if (!doc) return std::unexpected(doc.error());
  return std::optional<MirrorJson>(std::move(*doc));
}

std::vector<std::pair<DriveLayout, MirrorJson>> find_mirror_folders(const fs::path& volume_root) {
  std::vector<fs::path> candidates{volume_root};
  std::vector<fs::path> subs;
  // If the volume cannot be listed, its root is still tried.
  if (DIR* dir = ::opendir(volume_root.c_str()); dir != nullptr) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in d_type, so the entry is looked up. Not following links
      // gives the same answer as DT_DIR, which a link to a folder does not have either.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) subs.push_back(volume_root / std::string(name));
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting by raw bytes makes the result repeatable, with the volume
  // root still first.
  std::ranges::sort(subs,
                    [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  candidates.insert(candidates.end(), subs.begin(), subs.end());

  std::vector<std::pair<DriveLayout, MirrorJson>> out;
  for (auto& c : candidates) {
    DriveLayout layout(std::move(c));
    auto doc = read_mirror_json(layout);
    // A folder whose document fails to read is passed over like one without any, so it does not
    // hide the others. The reason is dropped here.
    if (doc && *doc) out.emplace_back(std::move(layout), std::move(**doc));
  }
  return out;
}

}  // namespace qor_roles::usb
