/*
 * Builds the record folder's file operations on a FileOps given by the caller and turns its errno
 * values into StorageErrors that begin with the step that failed. Whole-file writes go through the
 * SafeFs which that FileOps hands out, so a test can make those steps fail as well. File names for
 * tags and lost branches share one pattern, and a tag file holds the device id followed by the
 * tag's wire form.
 */
#include "qor/log/store/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qor/index/error.hpp"
#include "qor/text/utf8.hpp"

namespace qor_log::store {

// The generic category marks the number as an errno value, so the cause can still be tested after
// the text is made, as is_disk_full does.
StorageError sys_failure(std::string_view word, int err) {
  return StorageError(fmt::format("{}: {}", word, std::strerror(err)), std::error_code(err, std::generic_category()));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gives the bare name; adding a slash there would turn it into an absolute path.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Stored<void> create_folder(FileOps& ops, const std::string& path) {
  if (auto k = ops.kind(path); k && *k == FileKind::directory) return {};
  // Parents first, one level at a time.
  std::size_t pos = 0;
  // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", where find
  // returns npos and the loop ends. An empty path makes nothing and fails at the kind check below.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    auto made = ops.make_dir(part);
    if (!made && made.error() != EEXIST) return std::unexpected(sys_failure("create folder", made.error()));
  }
  // EEXIST is accepted above because a level may be there already, but it also comes for a plain
  // file, so success needs a folder confirmed here.
  auto k = ops.kind(path);
  if (!k) return std::unexpected(sys_failure("create folder", k.error()));
  if (*k != FileKind::directory) return std::unexpected(sys_failure("create folder", ENOTDIR));
  return {};
}

Stored<std::vector<ListedFile>> list_files(FileOps& ops, const std::string& folder, std::string_view ending) {
  auto names = ops.list_dir(folder);
  if (!names) return std::unexpected(sys_failure("list", names.error()));
  std::vector<ListedFile> out;
  for (auto& name : *names) {
    if (!name.ends_with(ending) || !qor_text::is_valid_utf8(name)) continue;
    std::string path = join(folder, name);
    auto k = ops.kind(path);
    // A file that vanished since the listing is skipped like a folder would be, and does not fail
    // the whole list.
    if (!k || *k != FileKind::regular) continue;
    out.push_back({std::move(path), std::move(name)});
  }
  // readdir promises no order. This one compares paths as text, not by number, so "x-10" comes
  // before "x-9".
  std::ranges::sort(out, {}, &ListedFile::path);
  return out;
}

Stored<std::vector<std::uint8_t>> read_file(FileOps& ops, const std::string& path) {
  auto bytes = ops.read_file(path);
  if (!bytes) return std::unexpected(sys_failure("read", bytes.error()));
  return std::move(*bytes);
}

bool exists(FileOps& ops, const std::string& path) { return ops.kind(path).has_value(); }

Stored<void> rename_durable(FileOps& ops, const std::string& from, const std::string& to) {
  if (auto r = ops.rename(from, to); !r) return std::unexpected(sys_failure("rename", r.error()));
  const auto slash = to.rfind('/');
  // The new name is recorded in the parent folder, so that is what gets synced: "a/b" gives "a",
  // "/b" gives "/", and "b" gives ".".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  if (auto fd = ops.open(parent, OpenMode::directory)) {
    (void)ops.sync(*fd);
    (void)ops.close(*fd);
  }
  return {};
}

namespace {

// The shared writer's failure in the storage's words; a read-back that
// differs from what was written is a failed write.
StorageError write_failure(const qor_index::error::IndexError& e, bool replace) {
  const auto* io = e.get_if<qor_index::error::IndexError::Io>();
  if (io == nullptr) return StorageError(fmt::format("write: {}", e.message()));
  // Only these two categories carry errno values here; a number from another category would be
  // misread by strerror, so it becomes EIO.
  const int err = io->error.category() == std::generic_category() || io->error.category() == std::system_category()
                      ? io->error.value()
                      : EIO;
  if (io->op == "rename") {
    // Without replace, a taken name is an expected outcome and gets its own text, with no errno
    // cause attached.
    if (!replace && err == EEXIST) return StorageError("the file exists already");
    return sys_failure("rename", err);
  }
  return sys_failure("write", err);
}

}  // namespace

Stored<void> write_new_file(FileOps& ops, const std::string& path, std::span<const std::uint8_t> bytes,
                            bool replace) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = ops.safe_fs().write_via_tmp(path, text, replace);
  if (!written) return std::unexpected(write_failure(written.error(), replace));
  return {};
}

std::string place_name(const ids::DeviceId& device, std::uint64_t seq, const ids::Hash32& hash) {
  // Four hash bytes give eight hex digits: sequence 12 with a hash starting 01 23 45 67 ends in
  // "-12-01234567".
  return fmt::format("{}-{}-{}", device.text(), seq, ids::hex(std::span(hash.bytes).first(4)));
}

std::string branch_file_name(const record::LostBranch& branch) {
  // With no first entry to take a hash from, eight zeros keep the name in the same shape.
  if (branch.entries.empty()) return fmt::format("{}-{}-00000000.log", branch.author.text(), branch.first_seq);
  return place_name(branch.author, branch.first_seq, branch.entries.front().hash()) + ".log";
}

std::string tag_file(std::string_view folder, const ids::DeviceId& device, const Tag& tag) {
  return join(folder, place_name(device, tag.seq, tag.hash) + ".tag");
}

std::vector<std::uint8_t> tag_file_bytes(const ids::DeviceId& device, const Tag& tag) {
  std::vector<std::uint8_t> out(device.bytes.begin(), device.bytes.end());
  const auto wire = tag.to_wire();
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

std::optional<std::pair<ids::DeviceId, Tag>> read_tag_file(std::span<const std::uint8_t> bytes) {
  // The exact size is checked before slicing, since a subspan starting past the end is undefined
  // behaviour.
  if (bytes.size() != kTagFileSize) return std::nullopt;
  auto tag = Tag::from_wire(bytes.subspan(32));
  if (!tag) return std::nullopt;
  ids::DeviceId device;
  std::ranges::copy(bytes.first(32), device.bytes.begin());
  return std::pair{device, *tag};
}

}  // namespace qor_log::store
