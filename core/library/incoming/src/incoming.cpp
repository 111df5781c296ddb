#include "qor/library/incoming/incoming.hpp"

#include <fcntl.h>

#include <limits>

#include <fmt/format.h>

#include "qor/files/file_stat.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "read_regular.hpp"

namespace qor_library::incoming {

namespace fs = std::filesystem;

namespace {

// Far above any sidecar written here; a larger file is not one of ours.
constexpr std::uint64_t kSidecarLimit = 1 << 20;

IndexError bad_transfer_id() { return IndexError(IndexError::Invalid{"transfer ID"}); }

}  // namespace

// Opens the part to continue it; one with more bytes than the item has is
// started anew, since none of its bytes can be trusted.
Result<qor_files::PartFile> Incoming::open_within(const fs::path& part_path,
                                                  std::uint64_t expected_size) const {
  {
    auto part = fs_.open_part(part_path);
    if (!part || part->len <= expected_size) return part;
  }
  if (auto r = fs_.remove_file(part_path); !r) return std::unexpected(r.error());
  return fs_.open_part(part_path);
}

std::pair<fs::path, fs::path> Incoming::paths(const DeviceId& device,
                                              std::string_view transfer) const {
  const fs::path folder = root_ / device.text();
  return {folder / fmt::format("{}.part", transfer),
          folder / fmt::format("{}.part.json", transfer)};
}

std::optional<PartMeta> Incoming::read_meta(const fs::path& sidecar) {
  auto text = detail::read_regular(sidecar, kSidecarLimit);
  if (!text || !*text) return std::nullopt;
  return read_sidecar(**text);
}

std::optional<std::uint64_t> Incoming::resume_offset(const DeviceId& device,
                                                     const PartMeta& offer) const {
  if (!is_transfer_id(offer.transfer)) return std::nullopt;
  const auto [part, sidecar] = paths(device, offer.transfer);
  auto stored = read_meta(sidecar);
  if (!stored || !PartMeta::same_item(*stored, offer)) return std::nullopt;
  auto st = qor_files::stat(part);
  if (!st || st->len == 0 || st->len > offer.expected_size) return std::nullopt;
  return st->len;
}

Result<Transfer> Incoming::begin(const DeviceId& device, PartMeta meta,
                                 std::uint64_t now_ms) const {
  // The ID becomes a file name: nothing else may reach the folder.
  if (!is_transfer_id(meta.transfer)) return std::unexpected(bad_transfer_id());
  const auto [part_path, meta_path] = paths(device, meta.transfer);

  auto stored = read_meta(meta_path);
  if (stored && PartMeta::same_item(*stored, meta)) {
    meta.created_ms = stored->created_ms;
  } else if (auto r = fs_.remove_file(part_path); !r) {
    return std::unexpected(r.error());
  }
  meta.updated_ms = now_ms;

  if (auto r = fs_.create_dir_all(meta_path.parent_path()); !r) return std::unexpected(r.error());
  if (auto r = fs_.write_json(meta_path, meta); !r) return std::unexpected(r.error());

  auto part = open_within(part_path, meta.expected_size);
  if (!part) return std::unexpected(part.error());
  // The blocks for the rest of the announced bytes are taken at once:
  // the file system then maps each write onto them instead of finding room
  // block by block as the bytes come. The size stays the bytes written, so
  // a resume still starts where they end; a file system that cannot do it
  // just finds its room as it goes.
  if (meta.expected_size != std::numeric_limits<std::uint64_t>::max() &&
      meta.expected_size > part->len) {
    (void)::fallocate(part->fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(part->len),
                      static_cast<off_t>(meta.expected_size - part->len));
  }
  return Transfer(std::move(meta), std::move(*part), meta_path, device);
}

Result<void> Incoming::discard(const DeviceId& device, std::string_view transfer) const {
  if (!is_transfer_id(transfer)) return std::unexpected(bad_transfer_id());
  const auto [part, sidecar] = paths(device, transfer);
  if (auto r = fs_.remove_file(part); !r) return r;
  return fs_.remove_file(sidecar);
}

}  // namespace qor_library::incoming
