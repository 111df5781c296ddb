/*
 * Turns one dropped photo into a library entry in steps: claim its transfer id, describe it, open
 * a part file, write the bytes, hand the finished part to the library. A Slot keeps a second drop
 * of the same id out for as long as it lives. start_part clears old parts before it begins,
 * PartWriter keeps the full error of a failed write, and store_part uses up the transfer and
 * discards the part files when finishing or storing fails.
 */
#include "qor/transfer/drop_home/store.hpp"

#include <limits>

#include "qor/applog/event.hpp"

namespace qor_transfer::drop_home {

namespace incoming = qor_library::incoming;

// The insert is both the test and the claim, made under one lock, so of two callers with the same
// id only one gets a Slot.
std::optional<Slot> Slot::take(const SharedBusySet& busy, std::string transfer) {
  std::lock_guard lock(busy->mu);
  if (!busy->ids.insert(transfer).second) return std::nullopt;
  return Slot(std::move(transfer), busy);
}

// A null busy_ means there is no claim to give back; a shared_ptr that was moved from is null, so
// a moved claim is not released twice.
Slot::~Slot() {
  if (!busy_) return;
  std::lock_guard lock(busy_->mu);
  busy_->ids.erase(transfer_);
}

std::expected<void, std::error_code> PartWriter::write(std::span<const std::uint8_t> bytes) {
  auto w = transfer_.write(bytes);
  // The reservation hears only of bytes that were written. An empty photo has none.
  if (w && reservation_) w = reservation_->wrote(bytes.size());
  if (w) return {};
  // The decryptor reports any sink failure as an I/O fault; the full
  // error stays here.
  const bool full = w.error().get_if<IndexError::DiskFull>() != nullptr;
  failed_ = w.error();
  return std::unexpected(
      std::make_error_code(full ? std::errc::no_space_on_device : std::errc::io_error));
}

PartMeta drop_meta(const std::string& transfer, const DeviceId& phone, const PersonId& person,
                   const msg::ManifestItem& item, std::uint64_t size, const Hash32& hash,
                   std::uint64_t now_ms) {
  PartMeta meta;
  meta.transfer = transfer;
  meta.purpose = "backup";
  meta.source = phone.text();
  meta.source_item = item.item_id;
  meta.source_modified_ms = item.source_modified_ms;
  meta.source_version = item.source_version;
  meta.file_name = item.file_name.empty() ? "Unnamed" : item.file_name;
  meta.expected_size = size;
  meta.expected_hash = hash.text();
  meta.kind = "original";
  meta.person = person.text();
  incoming::PartCapture capture;
  // The item's reader already holds the capture time within the signed
  // 64-bit range.
  capture.taken_ms = item.taken_ms;
  // An offset beyond 32 bits is left unset, not cut down: 2^31 is dropped, -2^31 still fits.
  if (item.offset_min && *item.offset_min >= std::numeric_limits<std::int32_t>::min() &&
      *item.offset_min <= std::numeric_limits<std::int32_t>::max()) {
    capture.offset_min = static_cast<std::int32_t>(*item.offset_min);
  }
  capture.file_mtime_ms = item.source_modified_ms;
  meta.capture = capture;
  meta.created_ms = now_ms;
  meta.updated_ms = now_ms;
  return meta;
}

std::expected<std::unique_ptr<PartWriter>, IndexError> start_part(const Library& library,
                                                                  const DeviceId& phone,
                                                                  const std::string& transfer,
                                                                  PartMeta meta, std::uint64_t size,
                                                                  std::uint64_t now_ms) {
  // A drop never resumes: whatever an earlier try left goes first.
  (void)library.incoming().discard(phone, transfer);
  std::optional<qor_library::diskguard::Reservation> reservation;
  // Space is reserved before the part begins, so a refusal by the disk guard leaves no new part
  // file. Size 0 skips the guard.
  if (size > 0) {
    auto r = library.disk_guard().accept(size);
    if (!r) return std::unexpected(r.error());
    reservation.emplace(std::move(*r));
  }
  auto t = library.incoming().begin(phone, std::move(meta), now_ms);
  if (!t) return std::unexpected(t.error());
  return std::make_unique<PartWriter>(std::move(*t), std::move(reservation));
}

std::expected<StoreOutcome, IndexError> store_part(std::shared_ptr<PartWriter> writer,
                                                   const Library& library,
                                                   const std::string& transfer, const Hash32& hash,
                                                   const DeviceId& phone) {
  auto finished = std::move(writer->transfer()).finish(library.safe_fs(), hash);
  // Gives up this share of the writer, and with the last share its reservation, before any discard
  // below.
  writer.reset();
  if (!finished) {
    discard(library, phone, transfer);
    return std::unexpected(finished.error());
  }
  auto stored = library.store(std::move(*finished));
  if (!stored) {
    discard(library, phone, transfer);
    return std::unexpected(stored.error());
  }
  return *stored;
}

// A failed removal is only logged, so the caller still returns the error that led here.
void discard(const Library& library, const DeviceId& phone, const std::string& transfer) {
  auto r = library.incoming().discard(phone, transfer);
  if (!r) {
    qor_applog::warn(kLog, "the part files of a refused drop could not be removed",
                     {qor_applog::text("error", r.error().message())});
  }
}

}  // namespace qor_transfer::drop_home
