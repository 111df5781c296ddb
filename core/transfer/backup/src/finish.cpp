/*
 * Opens the part file for an announced file, and later checks the complete part and puts it where
 * it belongs. `begin_part` joins the stream's header with the facts `decide_page` recorded.
 * `finalize` has the transfer verify itself against the phone's hash, then `place` chooses between
 * carry folder, preview store and library. Whatever `finalize` meets, good or bad, comes back as a
 * `FileOutcome`, which `deliver` turns into a notice.
 */
#include "qor/transfer/backup/finish.hpp"

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/incoming/transfer_id.hpp"

namespace qor_transfer::backup {

namespace {

namespace incoming = qor_library::incoming;

FileOutcome refused(ErrorCode code, const msg::FileDone& done, std::uint64_t retry) {
  return FileOutcome{FileOutcome::Refused{code, done.item_id, done.part, retry}};
}

std::string kind_text(std::uint64_t part) {
  return part == msg::part_kind::preview_1600 ? "preview_1600" : "original";
}

// A checked file this computer will not take: its part and sidecar would
// otherwise wait a month for the clean-up, and a new send of the same item
// would find a full part to resume.
FileOutcome not_taken(Shared& shared, const incoming::Finished& finished, ErrorCode code,
                      const msg::FileDone& done) {
  const auto fs = shared.library.safe_fs();
  (void)fs.remove_file(finished.part_path);
  (void)fs.remove_file(finished.meta_path);
  return refused(code, done, msg::retry::never);
}

// Takes a file whose hash and size were already checked. `Stored` and `Refused` outcomes lead to a
// notice to the phone, while `Quiet` sends none.
FileOutcome place(Shared& shared, incoming::Finished finished, std::optional<Hash32> header_hash,
                  const msg::FileDone& done) {
  // Read now, because `finished` is moved away before the outcome is built.
  const std::uint64_t bytes = finished.size;
  if (shared.carrying) {
    // A carry session takes originals only. Anything else is removed and refused for good.
    if (done.part != msg::part_kind::original) {
      return not_taken(shared, finished, ErrorCode::feature_missing, done);
    }
    auto placed = shared.carry->carry_place(std::move(finished));
    if (!placed) {
      // These failures may pass, so they all ask the phone to try later; only the reason differs.
      // A closed carry folder is told as busy, and a code not listed here as an I/O error.
      const auto code = placed.error().code();
      if (code == "disk_full") return refused(ErrorCode::disk_full, done, msg::retry::later);
      if (code == "carry_closed") return refused(ErrorCode::busy, done, msg::retry::later);
      return refused(ErrorCode::io_error, done, msg::retry::later);
    }
    return FileOutcome{
        FileOutcome::Stored{done.item_id, done.part, placed->hash, bytes, placed->already_there}};
  }
  if (done.part == msg::part_kind::preview_1600) {
    // A preview is taken only if its header names a photo whose hash is in `preview.hashes`.
    // Without a header hash `allowed` stays false, which is also what makes the dereference below
    // valid.
    bool allowed = false;
    if (header_hash) {
      std::lock_guard lock(shared.preview.mu);
      allowed = shared.preview.hashes.contains(*header_hash);
    }
    if (!allowed) return not_taken(shared, finished, ErrorCode::malformed, done);
    auto stored = shared.library.store_phone_preview(std::move(finished), *header_hash);
    if (!stored) return refused(ErrorCode::io_error, done, msg::retry::later);
    return FileOutcome{FileOutcome::Quiet{}};
  }
  auto stored = shared.library.store(std::move(finished));
  if (!stored) return refused(ErrorCode::io_error, done, msg::retry::later);
  const auto* s = std::get_if<qor_library::core::StoreOutcome::Stored>(&stored->value);
  if (s == nullptr) return FileOutcome{FileOutcome::Quiet{}};
  {
    std::lock_guard lock(shared.preview.mu);
    // Completes the wish `answer_for` noted by item id: the id leaves `items` and the stored hash
    // enters `hashes`. Until this has run, the preview of a newly sent photo is refused, so the
    // original has to be stored first.
    if (shared.preview.items.erase(done.item_id) > 0) shared.preview.hashes.insert(s->hash);
  }
  return FileOutcome{FileOutcome::Stored{done.item_id, done.part, s->hash, bytes, s->already_here}};
}

}  // namespace

std::expected<Transfer, IndexError> begin_part(Shared& shared, const msg::FileHeader& header) {
  // Copied out so that `items_mu` is not held while the part file is opened. The facts stay empty
  // for an item that no page offered; the part is then opened without capture data.
  std::optional<ItemInfo> info;
  {
    std::lock_guard lock(shared.items_mu);
    auto it = shared.items.find(header.item_id);
    if (it != shared.items.end()) info = it->second;
  }
  const auto kind = static_cast<std::uint8_t>(header.part);
  incoming::PartMeta meta;
  // Derived from kind and item id alone, so a repeated send of the same item finds the same part
  // to resume. The notices use the same derivation as the key into `pending`.
  meta.transfer = incoming::item_transfer_id(kind, header.item_id);
  meta.purpose = shared.carrying ? "carry" : "backup";
  meta.source = shared.phone.text();
  meta.source_item = header.item_id;
  meta.expected_size = header.size;
  meta.kind = kind_text(header.part);
  meta.person = shared.person.text();
  meta.file_name = info && !info->file_name.empty() ? info->file_name : "Unnamed";
  if (info) {
    meta.source_modified_ms = info->modified_ms;
    meta.source_version = info->version;
    incoming::PartCapture c;
    c.taken_ms = static_cast<std::int64_t>(info->taken_ms);
    // The range is checked before narrowing to 32 bits. An offset outside it is left out, while
    // the taken and modified times are still kept.
    if (info->offset_min && *info->offset_min >= -incoming::kMaxOffsetMin &&
        *info->offset_min <= incoming::kMaxOffsetMin) {
      c.offset_min = static_cast<std::int32_t>(*info->offset_min);
    }
    c.file_mtime_ms = info->modified_ms;
    meta.capture = c;
  }
  return shared.library.incoming().begin(shared.phone, std::move(meta), shared.clock->wall_ms());
}

void discard_part(Shared& shared, const std::string& transfer_id) {
  (void)shared.library.incoming().discard(shared.phone, transfer_id);
}

// Consumes the transfer. Wrong content is asked for again at once, since a new send can cure it;
// other errors while finishing wait for a later try. The measured time covers both the check and
// the placing.
FileOutcome finalize(Shared& shared, Transfer transfer, std::optional<Hash32> header_hash,
                     const msg::FileDone& done) {
  const auto start = shared.clock->monotonic();
  // Has to be read before `finish` consumes the transfer; the slow-disk line reports it.
  const std::uint64_t written = transfer.len();
  auto finished = std::move(transfer).finish(shared.library.safe_fs(), done.hash);
  FileOutcome out{FileOutcome::Quiet{}};
  if (!finished) {
    const IndexError& e = finished.error();
    if (e.get_if<IndexError::HashMismatch>() != nullptr) {
      out = refused(ErrorCode::hash_mismatch, done, msg::retry::at_once);
    } else if (e.get_if<IndexError::SizeMismatch>() != nullptr) {
      out = refused(ErrorCode::malformed, done, msg::retry::at_once);
    } else {
      out = refused(ErrorCode::io_error, done, msg::retry::later);
    }
  } else {
    out = place(shared, std::move(*finished), header_hash, done);
  }
  const std::uint64_t ms = shared.clock->monotonic().millis_since(start);
  if (ms >= kSlowDiskMs) {
    qor_applog::info(
        kLog, "a file was slow to place",
        {qor_applog::text("phone", shared.phone.short_text()), qor_applog::num("bytes", written),
         qor_applog::num("kind", done.part), qor_applog::num("ms", ms)});
  }
  return out;
}

}  // namespace qor_transfer::backup
