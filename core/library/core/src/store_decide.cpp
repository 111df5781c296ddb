// The library's side of a phone's offer: whether the file is wanted, here,
// deleted here, partly here, or does not fit.

#include "inner.hpp"
#include "qor/library/incoming/transfer_id.hpp"

namespace qor_library::core {

namespace ix = qor_library::index;

namespace {

// FAT32 keeps no file of 4 GiB or more.
constexpr std::uint64_t kFat32Limit = 4'294'967'296ULL;

}  // namespace

// An unknown size counts as 0 bytes, so it passes the FAT32 limit and only asks whether the disk
// guard has room at all.
Result<Decision> Library::need(std::optional<std::uint64_t> size) const {
  const std::uint64_t n = size.value_or(0);
  if (inner_->family_info.fs == "fat32" && n >= kFat32Limit)
    return Decision{Decision::TooLargeForDrive{}};
  auto room = inner_->disk_guard.check(n);
  if (room) return Decision{Decision::Take{}};
  // A full disk is an answer for the phone; any other error of the check is passed up as a
  // failure.
  if (std::holds_alternative<IndexError::DiskFull>(room.error().value()))
    return Decision{Decision::NoRoom{}};
  return std::unexpected(room.error());
}

// The cheapest certain answer comes first. A hash is looked up among deleted and known photos,
// then a partly received file is resumed, and only an offer without a hash is judged by its size.
Result<Decision> Library::decide(const Offer& offer) const {
  if (offer.hash) {
    {
      std::lock_guard deleted(inner_->deleted_mu);
      if (inner_->deleted_list.contains(*offer.hash)) return Decision{Decision::DeletedHere{}};
    }
    auto photo = with_index([&](ix::Index& ix) { return ix.photo(*offer.hash); });
    if (!photo) return std::unexpected(photo.error());
    if (*photo) {
      switch ((*photo)->status) {
        case ix::photo_status::kHere: return Decision{Decision::AlreadyHere{*offer.hash}};
        case ix::photo_status::kDeletedHere: return Decision{Decision::DeletedHere{}};
        // The photo is known but its file is not there, so the bytes are wanted again.
        case ix::photo_status::kMissing: return need(offer.size);
        default: break;
      }
    }
  }
  if (!offer.size) return need(0);

  qor_library::incoming::PartMeta meta;
  meta.transfer =
      qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal, offer.item_id);
  meta.purpose = "backup";
  meta.source = offer.device.text();
  meta.source_item = offer.item_id;
  meta.source_modified_ms = static_cast<std::int64_t>(offer.modified_ms);
  meta.source_version = offer.version;
  meta.expected_size = *offer.size;
  if (offer.hash) meta.expected_hash = offer.hash->text();
  meta.kind = "original";
  if (auto offset = inner_->incoming_folder.resume_offset(offer.device, meta)) {
    return Decision{Decision::Resume{*offset}};
  }
  // The hash was already looked up above, so a matching size could tell nothing more.
  if (offer.hash) return need(offer.size);

  auto known = with_index([&](ix::Index& ix) { return ix.photo_size_known(*offer.size); });
  if (!known) return std::unexpected(known.error());
  // Equal size may mean equal bytes, so the phone is asked for the hash before it sends anything.
  // A size nobody has cannot be a duplicate and needs no hashing.
  if (*known) return Decision{Decision::HashFirst{}};
  {
    std::lock_guard deleted(inner_->deleted_mu);
    if (inner_->deleted_list.has_size(*offer.size)) return Decision{Decision::HashFirst{}};
  }
  return need(offer.size);
}

}  // namespace qor_library::core
