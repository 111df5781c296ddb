/*
 * Copies chosen items from a camera or card into the library, one after another, and reports how
 * the run ended. Each item is first looked up among those seen earlier; if it must be copied, its
 * bytes go through a guarded reader into a part file, which is hashed, finished and handed to the
 * library. The disk reservation is made before the part file is begun and given back before the
 * store. The list of seen items is loaded once, extended as items succeed and written back at the
 * end, so a later import can pass over known items without reading them.
 */
#include "qor/index/camera/import.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "qor/applog/event.hpp"
#include "qor/index/camera/guarded.hpp"
#include "qor/index/dates/parse.hpp"
#include "qor/index/incoming/transfer_id.hpp"
#include "qor/index/media/facts.hpp"

namespace qor_index::camera {

namespace {

constexpr std::string_view kTarget = "camera";
// Expected size for an item whose listing gives 0. As the largest value it never trips the check
// for too many bytes during the copy.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// Several kinds fall together as io_error, but TimedOut must keep its own code, because is_stall
// recognises a silent camera by it.
std::errc errc_of(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return std::errc::no_such_file_or_directory;
    case IoKind::InvalidInput: return std::errc::invalid_argument;
    case IoKind::TimedOut: return std::errc::timed_out;
    case IoKind::UnexpectedEof: return std::errc::io_error;
    case IoKind::PermissionDenied: return std::errc::permission_denied;
    case IoKind::Other: break;
  }
  return std::errc::io_error;
}

IndexError card_error(const CameraError& e) {
  return IndexError::io("read", "card", std::make_error_code(errc_of(e.kind())));
}

bool is_stall(const IndexError& e) {
  const auto* io = e.get_if<IndexError::Io>();
  return io && io->error == std::errc::timed_out;
}

bool is_video(const CardItem& item) { return item.media() == CardMedia::Video; }

}  // namespace

std::string_view to_string(Ending ending) {
  switch (ending) {
    case Ending::Done: return "Done";
    case Ending::Stopped: return "Stopped";
    case Ending::Disconnected: return "Disconnected";
    case Ending::Stalled: return "Stalled";
    case Ending::DiskFull: return "DiskFull";
  }
  return "?";
}
std::ostream& operator<<(std::ostream& os, Ending ending) { return os << to_string(ending); }

// One file per source, so two cameras never mix their lists.
std::filesystem::path camera_seen_path(const std::filesystem::path& cache, const SourceId& source) {
  return cache / "cameras" / (source.text() + ".json");
}

// A missing or unparsable file gives an empty list: the items are then copied again, which costs
// time but doesn't stop the import.
Seen camera_seen(const std::filesystem::path& cache, const SourceId& source) {
  std::ifstream in(camera_seen_path(cache, source), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto seen = Seen::from_json(text.str());
  return seen ? std::move(*seen) : Seen{};
}

// Failures are ignored on purpose of the same rule: without the file the next import only has more
// to read.
void remember_seen(const fsx::SafeFs& fs, const std::filesystem::path& cache,
                   const SourceId& source, const Seen& seen) {
  const auto path = camera_seen_path(cache, source);
  (void)fs.create_dir_all(path.parent_path());
  (void)fs.write_replace(path, seen.to_json());
}

// Finds a raw file's capture time through a photo with the same stem in the same folder, reading
// that photo's Exif date. Gives nothing if the item isn't raw, no time zone is set, or any step
// fails; the import goes on without the time.
std::optional<std::int64_t> raw_capture_ms(const ImportContext& ctx,
                                           const std::shared_ptr<const CameraStorage>& storage,
                                           const std::vector<CardItem>& items,
                                           const CardItem& item) {
  if (item.media() != CardMedia::Raw || !ctx.zone) return std::nullopt;
  const std::string stem = item.stem();
  const auto sibling = std::ranges::find_if(items, [&](const CardItem& c) {
    return c.folder == item.folder && c.media() == CardMedia::Photo && c.stem() == stem;
  });
  if (sibling == items.end()) return std::nullopt;
  // Only this first sibling is tried: the capture time is a help, not worth
  // reading more of the card for.
  const auto head = read_head_guarded(storage, *sibling, ctx.clock);
  if (!head.bytes) return std::nullopt;
  media::MemorySource src(*head.bytes);
  media::FileFacts facts;
  media::read_exif(src, facts);
  const auto* exif = std::get_if<dates::FileDates::Exif>(&facts.dates.facts);
  if (!exif || !exif->taken) return std::nullopt;
  const auto local = dates::parse_date_time(exif->taken->date);
  if (!local) return std::nullopt;
  const std::int64_t naive = local->naive_ms();
  // The Exif date is local time, so the zone's offset in minutes is taken off to get UTC. At an
  // offset of 120, a local 12:00 loses 7,200,000 ms and becomes 10:00.
  return naive - std::int64_t{ctx.zone->offset_at_local(naive)} * 60'000;
}

// The source's bytes fill the front of the device id, which must be at least as long. The same
// source gives the same device each time, so begin and discard name the same transfer.
qor_log::ids::DeviceId camera_device(const SourceId& source) {
  qor_log::ids::DeviceId device;
  std::copy(source.bytes.begin(), source.bytes.end(), device.bytes.begin());
  return device;
}

// Built from the source and the path only, not from size or date. A file replaced on the card
// under the same path therefore gets the same id, which is why leftover bytes can't be trusted to
// belong to it.
std::string camera_transfer_id(const SourceId& source, const CardItem& item) {
  return incoming::transfer_id(incoming::kKindOriginal, "cam|" + source.text() + "|" + item.path);
}

std::expected<ItemOutcome, IndexError> import_camera_item(
    const ImportContext& ctx, const std::shared_ptr<const CameraStorage>& storage,
    const std::vector<CardItem>& items, std::size_t index, const CameraTarget& target,
    const Seen& seen, const Progress& base, const ProgressFn& progress) {
  const CardItem& item = items.at(index);

  // Having been seen isn't enough: the library is asked whether the photo is still there. One
  // deleted there is not brought back, and any other status falls through to a full copy.
  if (const auto known = seen.hash_of(item)) {
    auto status = ctx.library.photo_status(*known);
    if (!status) return std::unexpected(status.error());
    if (*status == kPhotoHere) return ItemOutcome{ItemOutcome::Kind::AlreadyHere, *known};
    if (*status == kPhotoDeletedHere) return ItemOutcome{ItemOutcome::Kind::Skipped, {}};
  }

  // Capped at the largest signed 64-bit value, so the time still fits where it is held as a signed
  // number.
  const std::uint64_t now =
      std::min<std::uint64_t>(ctx.clock->wall_ms(), std::numeric_limits<std::int64_t>::max());

  const auto taken_ms = raw_capture_ms(ctx, storage, items, item);
  const auto device = camera_device(target.source);
  incoming::PartMeta meta;
  meta.transfer = camera_transfer_id(target.source, item);
  meta.purpose = "camera";
  meta.source = device.text();
  meta.source_item = item.path;
  meta.source_modified_ms = item.modified_ms;
  meta.file_name = item.name;
  meta.expected_size = item.size == 0 ? kUnknownSize : item.size;
  meta.kind = "original";
  meta.person = target.person.text();
  meta.capture = incoming::PartCapture{taken_ms, std::nullopt, item.modified_ms};
  meta.created_ms = now;
  meta.updated_ms = now;

  // For an item of unknown size this asks for 0 bytes; the copy loop then reports each chunk as it
  // is written, and that call can still refuse.
  auto reservation = ctx.guard.accept(item.size);
  if (!reservation) return std::unexpected(reservation.error());

  auto begun = ctx.incoming.begin(device, meta, now);
  if (!begun) return std::unexpected(begun.error());
  std::optional<incoming::Transfer> transfer;
  // Held in an optional so that the transfer can be destroyed before its files are discarded, both
  // here and in fail.
  transfer.emplace(std::move(*begun));
  if (transfer->len() > 0) {
    // A camera item is always copied whole: bytes left by an import that
    // died may belong to a file since changed on the card.
    transfer.reset();
    if (auto r = ctx.incoming.discard(device, meta.transfer); !r) return std::unexpected(r.error());
    auto again = ctx.incoming.begin(device, meta, now);
    if (!again) return std::unexpected(again.error());
    transfer.emplace(std::move(*again));
  }

  // Ends a copy that went wrong: closes the transfer, then discards its files. If the discard
  // itself fails, the check for leftover bytes above catches them at the next attempt.
  auto fail = [&](IndexError e) -> std::expected<ItemOutcome, IndexError> {
    transfer.reset();
    (void)ctx.incoming.discard(device, meta.transfer);
    return std::unexpected(std::move(e));
  };

  auto guarded = Guarded::open(storage, item, ctx.clock);
  if (!guarded) return fail(card_error(guarded.error()));

  Progress report = base;
  report.item_total = item.size;
  // An empty chunk marks the end of the item; an error from the reader ends the copy through fail.
  for (;;) {
    auto chunk = guarded->recv();
    if (!chunk) return fail(card_error(chunk.error()));
    if (chunk->empty()) break;
    // Checked before the write, so a file that has grown since it was listed never puts more than
    // the expected size into the part.
    const std::uint64_t after = transfer->len() + chunk->size();
    if (after > transfer->meta().expected_size) {
      return fail(IndexError(IndexError::SizeMismatch{transfer->meta().expected_size, after}));
    }
    if (auto r = transfer->write(std::span<const std::uint8_t>(*chunk)); !r) return fail(r.error());
    if (auto r = reservation->wrote(chunk->size()); !r) return fail(r.error());
    if (progress) {
      const std::uint64_t copied = transfer->len();
      // With an unknown size the item's progress stays at 0, as there is no total to measure it
      // against.
      report.item_done = item.size == 0 ? 0 : std::min(copied, item.size);
      report.bytes_done = base.bytes_done + report.item_done;
      report.new_bytes = base.new_bytes + report.item_done;
      progress(report);
    }
  }

  // With no listed size, zero bytes can't be told from a failed read and count as an error.
  // Otherwise the length written becomes the expected size before finish.
  if (item.size == 0) {
    if (transfer->len() == 0) return fail(IndexError(IndexError::Invalid{"an item with no bytes"}));
    transfer->take_written_size();
  }
  const Hash32 hash = transfer->hash_so_far();
  auto finished = std::move(*transfer).finish(ctx.incoming.fs(), hash);
  // A refused finish removed both files itself.
  if (!finished) return std::unexpected(finished.error());
  { auto release = std::move(*reservation); }

  // The finished file now belongs to the library, so fail is no longer used from here on.
  auto stored = ctx.library.store_from(std::move(*finished), target);
  if (!stored) return std::unexpected(stored.error());
  switch (stored->answer) {
    // A declined item carries no hash and is not noted as seen, so a later import offers it again.
    case StoreAnswer::Declined: return ItemOutcome{ItemOutcome::Kind::Skipped, {}};
    case StoreAnswer::AlreadyHere: return ItemOutcome{ItemOutcome::Kind::AlreadyHere, stored->hash};
    case StoreAnswer::Stored: break;
  }
  return ItemOutcome{ItemOutcome::Kind::Stored, stored->hash};
}

// Runs the plan item by item. A full disk, a stall, a lost card or a stop request ends the run
// early; any other failure is counted and the next item follows.
CameraReport import_camera(const ImportContext& ctx, std::shared_ptr<const CameraStorage> storage,
                           const std::vector<CardItem>& items, const std::vector<std::size_t>& plan,
                           const CameraTarget& target, bool remember, const std::atomic<bool>& stop,
                           const ProgressFn& progress) {
  Seen seen = remember ? camera_seen(ctx.cache, target.source) : Seen{};
  CameraReport report;
  report.planned = plan.size();

  Progress p;
  p.items_total = plan.size();
  for (const auto i : plan) {
    // Indices beyond the listing add nothing here and are passed over in the loop below.
    if (i < items.size()) p.bytes_total += items[i].size;
  }

  report.ending = Ending::Done;
  for (const auto i : plan) {
    // Looked at only between items, so an item already being copied is completed first.
    if (stop.load(std::memory_order_acquire)) {
      report.ending = Ending::Stopped;
      break;
    }
    if (i >= items.size()) continue;
    const CardItem& item = items[i];

    auto outcome = import_camera_item(ctx, storage, items, i, target, seen, p, progress);
    // A stall is not tried again: a second wait costs as long again, and the
    // first reader may still hold the device.
    if (!outcome && !outcome.error().get_if<IndexError::DiskFull>() && !is_stall(outcome.error())) {
      // One second attempt for other errors. p is unchanged since the first, so the reported
      // progress falls back to the item's start.
      outcome = import_camera_item(ctx, storage, items, i, target, seen, p, progress);
    }

    if (outcome) {
      if (outcome->kind == ItemOutcome::Kind::Skipped) {
        ++report.skipped;
      } else {
        // Items already in the library are noted and counted as imported too; only newly stored
        // ones add to stored and new_bytes.
        seen.note(item, outcome->hash);
        ++report.imported;
        ++(is_video(item) ? report.videos : report.photos);
        if (outcome->kind == ItemOutcome::Kind::Stored) {
          ++report.stored;
          report.stored_hashes.push_back(outcome->hash);
          p.new_bytes += item.size;
        }
      }
    } else if (outcome.error().get_if<IndexError::DiskFull>()) {
      report.ending = Ending::DiskFull;
      break;
    } else if (is_stall(outcome.error())) {
      qor_applog::warn(kTarget, "a camera stopped answering");
      report.ending = Ending::Stalled;
      break;
    } else {
      qor_applog::warn(kTarget, "an item could not be imported from a camera or card",
                       {qor_applog::text("error", outcome.error().message())});
      // Asked only after both attempts failed, to tell one unreadable file from a card that was
      // pulled out.
      if (!storage->is_present()) {
        report.ending = Ending::Disconnected;
        break;
      }
      ++report.failed;
    }

    // Skipped and failed items count as done too, so progress can reach the total: with items of
    // 10 and 20 bytes, a failed first one still moves it to 10.
    p.bytes_done += item.size;
    ++p.items_done;
    p.item_total = 0;
    p.item_done = 0;
    if (progress) progress(p);
  }

  // Reached after an early end as well, so what was imported before a stop or a full disk is
  // remembered.
  if (remember) remember_seen(ctx.incoming.fs(), ctx.cache, target.source, seen);
  return report;
}

}  // namespace qor_index::camera
