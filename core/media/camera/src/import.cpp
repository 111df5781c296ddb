#include "qor/media/camera/import.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "qor/applog/event.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/parse.hpp"

namespace qor_media::camera {

namespace {

constexpr std::string_view kTarget = "camera";
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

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

std::filesystem::path camera_seen_path(const std::filesystem::path& cache, const SourceId& source) {
  return cache / "cameras" / (source.text() + ".json");
}

Seen camera_seen(const std::filesystem::path& cache, const SourceId& source) {
  std::ifstream in(camera_seen_path(cache, source), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto seen = Seen::from_json(text.str());
  return seen ? std::move(*seen) : Seen{};
}

void remember_seen(const qor_files::SafeFs& fs, const std::filesystem::path& cache,
                   const SourceId& source, const Seen& seen) {
  const auto path = camera_seen_path(cache, source);
  (void)fs.create_dir_all(path.parent_path());
  (void)fs.write_replace(path, seen.to_json());
}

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
  qor_media::metadata::MemorySource src(*head.bytes);
  qor_media::metadata::FileFacts facts;
  qor_media::metadata::read_exif(src, facts);
  const auto* exif = std::get_if<qor_media::metadata::FileDates::Exif>(&facts.dates.facts);
  if (!exif || !exif->taken) return std::nullopt;
  const auto local = qor_media::metadata::parse_date_time(exif->taken->date);
  if (!local) return std::nullopt;
  const std::int64_t naive = local->naive_ms();
  return naive - std::int64_t{ctx.zone->offset_at_local(naive)} * 60'000;
}

qor_record::ids::DeviceId camera_device(const SourceId& source) {
  qor_record::ids::DeviceId device;
  std::copy(source.bytes.begin(), source.bytes.end(), device.bytes.begin());
  return device;
}

std::string camera_transfer_id(const SourceId& source, const CardItem& item) {
  return qor_library::incoming::transfer_id(qor_library::incoming::kKindOriginal,
                                            "cam|" + source.text() + "|" + item.path);
}

namespace {

using Outcome = std::expected<ItemOutcome, IndexError>;

// An item's bytes in its part file, counted against its reservation; the
// part is still to be finished and stored.
struct Copied {
  qor_library::incoming::Transfer transfer;
  qor_library::diskguard::Reservation reservation;
};

// The import's numbers with the current item's copied bytes added.
Progress item_report(const Progress& base, const CardItem& item, std::uint64_t copied) {
  Progress report = base;
  report.item_total = item.size;
  report.item_done = item.size == 0 ? 0 : std::min(copied, item.size);
  report.bytes_done = base.bytes_done + report.item_done;
  report.new_bytes = base.new_bytes + report.item_done;
  return report;
}

// What the seen list and the index say before anything is read: an
// outcome, or none when the item is to be copied.
std::optional<Outcome> look_up(const ImportContext& ctx, const CardItem& item, const Seen& seen) {
  const auto known = seen.hash_of(item);
  if (!known) return std::nullopt;
  auto status = ctx.library.photo_status(*known);
  if (!status) return std::unexpected(status.error());
  if (*status == kPhotoHere) return ItemOutcome{ItemOutcome::Kind::AlreadyHere, *known};
  if (*status == kPhotoDeletedHere) return ItemOutcome{ItemOutcome::Kind::Skipped, {}};
  return std::nullopt;
}

// Copies the item from its first byte into a part file; `copied` hears the
// bytes in the part after every chunk. On failure nothing is left behind.
std::expected<Copied, IndexError> copy_item(const ImportContext& ctx,
                                            const std::shared_ptr<const CameraStorage>& storage,
                                            const std::vector<CardItem>& items,
                                            const CardItem& item, const CameraTarget& target,
                                            const std::function<void(std::uint64_t)>& copied) {
  const std::uint64_t now =
      std::min<std::uint64_t>(ctx.clock->wall_ms(), std::numeric_limits<std::int64_t>::max());

  const auto taken_ms = raw_capture_ms(ctx, storage, items, item);
  const auto device = camera_device(target.source);
  qor_library::incoming::PartMeta meta;
  meta.transfer = camera_transfer_id(target.source, item);
  meta.purpose = "camera";
  meta.source = device.text();
  meta.source_item = item.path;
  meta.source_modified_ms = item.modified_ms;
  meta.file_name = item.name;
  meta.expected_size = item.size == 0 ? kUnknownSize : item.size;
  meta.kind = "original";
  meta.person = target.person.text();
  meta.capture = qor_library::incoming::PartCapture{taken_ms, std::nullopt, item.modified_ms};
  meta.created_ms = now;
  meta.updated_ms = now;

  auto reservation = ctx.guard.accept(item.size);
  if (!reservation) return std::unexpected(reservation.error());

  auto begun = ctx.incoming.begin(device, meta, now);
  if (!begun) return std::unexpected(begun.error());
  std::optional<qor_library::incoming::Transfer> transfer;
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

  auto fail = [&](IndexError e) -> std::expected<Copied, IndexError> {
    transfer.reset();
    (void)ctx.incoming.discard(device, meta.transfer);
    return std::unexpected(std::move(e));
  };

  auto guarded = Guarded::open(storage, item, ctx.clock);
  if (!guarded) return fail(card_error(guarded.error()));

  for (;;) {
    auto chunk = guarded->recv();
    if (!chunk) return fail(card_error(chunk.error()));
    if (chunk->empty()) break;
    const std::uint64_t after = transfer->len() + chunk->size();
    if (after > transfer->meta().expected_size) {
      return fail(IndexError(IndexError::SizeMismatch{transfer->meta().expected_size, after}));
    }
    if (auto r = transfer->write(std::span<const std::uint8_t>(*chunk)); !r) return fail(r.error());
    if (auto r = reservation->wrote(chunk->size()); !r) return fail(r.error());
    if (copied) copied(transfer->len());
  }

  if (item.size == 0) {
    if (transfer->len() == 0) return fail(IndexError(IndexError::Invalid{"an item with no bytes"}));
    transfer->take_written_size();
  }
  return Copied{std::move(*transfer), std::move(*reservation)};
}

// Checks the copied bytes and hands the file to the library.
Outcome finish_and_store(const ImportContext& ctx, Copied copied, const CameraTarget& target) {
  const Hash32 hash = copied.transfer.hash_so_far();
  auto finished = std::move(copied.transfer).finish(ctx.incoming.fs(), hash);
  // A refused finish removed both files itself.
  if (!finished) return std::unexpected(finished.error());
  { auto release = std::move(copied.reservation); }

  auto stored = ctx.library.store_from(std::move(*finished), target);
  if (!stored) return std::unexpected(stored.error());
  switch (stored->answer) {
    case StoreAnswer::Declined: return ItemOutcome{ItemOutcome::Kind::Skipped, {}};
    case StoreAnswer::AlreadyHere: return ItemOutcome{ItemOutcome::Kind::AlreadyHere, stored->hash};
    case StoreAnswer::Stored: break;
  }
  return ItemOutcome{ItemOutcome::Kind::Stored, stored->hash};
}

// A copy that was not finished goes, with its part file and sidecar.
void drop_copied(const ImportContext& ctx, std::expected<Copied, IndexError> copied) {
  if (!copied) return;
  const auto device = copied->transfer.device();
  const std::string transfer = copied->transfer.meta().transfer;
  { auto close = std::move(*copied); }
  (void)ctx.incoming.discard(device, transfer);
}

// The copy of the next item, on a thread of its own while the import
// thread finishes and stores the item before it: the card is read and the
// part written while the last part is flushed and placed. The progress of
// the copy is kept here and told by the import thread once the item's turn
// comes, so that the reports keep their order.
class CopyAhead {
 public:
  CopyAhead(std::size_t position, const ImportContext& ctx,
            std::shared_ptr<const CameraStorage> storage, const std::vector<CardItem>& items,
            const CardItem& item, const CameraTarget& target)
      : position_(position), state_(std::make_shared<State>()) {
    thread_ = std::thread([st = state_, &ctx, storage = std::move(storage), &items, &item,
                           &target] {
      std::optional<std::expected<Copied, IndexError>> copied;
      try {
        copied.emplace(copy_item(ctx, storage, items, item, target, [&](std::uint64_t n) {
          {
            std::lock_guard lock(st->mu);
            st->copied = n;
          }
          st->cv.notify_all();
        }));
      } catch (const std::exception&) {
        // Taken as a failed copy: the item's turn tries it again on the
        // import thread, where whatever went wrong shows as it would.
        copied.reset();
        copied.emplace(std::unexpect,
                       IndexError::io("read", "card", std::make_error_code(std::errc::io_error)));
      }
      {
        std::lock_guard lock(st->mu);
        st->result.emplace(std::move(*copied));
      }
      st->cv.notify_all();
    });
  }
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;
  ~CopyAhead() { wait(); }

  std::size_t position() const { return position_; }

  // Waits for the copy to end, telling `progress` of every step it makes
  // while waited for; the last step is always told.
  std::expected<Copied, IndexError> take(const Progress& base, const CardItem& item,
                                         const ProgressFn& progress) {
    {
      std::unique_lock lock(state_->mu);
      std::optional<std::uint64_t> told;
      for (;;) {
        state_->cv.wait(lock, [&] { return state_->result.has_value() || state_->copied != told; });
        if (state_->copied && state_->copied != told) {
          told = state_->copied;
          lock.unlock();
          if (progress) progress(item_report(base, item, *told));
          lock.lock();
        } else if (state_->result) {
          break;
        }
      }
    }
    wait();
    return std::move(*state_->result);
  }

  // Waits for the copy to end without taking it.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  // The copy is not wanted: its part file and sidecar go.
  void drop(const ImportContext& ctx) {
    wait();
    if (state_->result) drop_copied(ctx, std::move(*state_->result));
    state_->result.reset();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint64_t> copied;
    std::optional<std::expected<Copied, IndexError>> result;
  };
  std::size_t position_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

bool ends_or_not_tried_again(const IndexError& e) {
  return e.get_if<IndexError::DiskFull>() || is_stall(e);
}

}  // namespace

std::expected<ItemOutcome, IndexError> import_camera_item(
    const ImportContext& ctx, const std::shared_ptr<const CameraStorage>& storage,
    const std::vector<CardItem>& items, std::size_t index, const CameraTarget& target,
    const Seen& seen, const Progress& base, const ProgressFn& progress) {
  const CardItem& item = items.at(index);
  if (auto known = look_up(ctx, item, seen)) return std::move(*known);
  auto copied = copy_item(ctx, storage, items, item, target, [&](std::uint64_t n) {
    if (progress) progress(item_report(base, item, n));
  });
  if (!copied) return std::unexpected(copied.error());
  return finish_and_store(ctx, std::move(*copied), target);
}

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
    if (i < items.size()) p.bytes_total += items[i].size;
  }

  report.ending = Ending::Done;
  // The copy of the item after the one being stored, when it was started.
  std::optional<CopyAhead> ahead;
  // Starts the copy of the next item of the plan after `position`, unless
  // a stop was asked for or the seen list already answers for it (its turn
  // asks the seen list again, which by then knows the items before it).
  const auto copy_next = [&](std::size_t position) {
    std::size_t next = position + 1;
    while (next < plan.size() && plan[next] >= items.size()) ++next;
    if (next == plan.size() || stop.load(std::memory_order_acquire)) return;
    const CardItem& item = items[plan[next]];
    if (look_up(ctx, item, seen)) return;
    try {
      ahead.emplace(next, ctx, storage, items, item, target);
    } catch (const std::system_error&) {
      // No thread for it: the item is copied at its turn.
      ahead.reset();
    }
  };

  for (std::size_t position = 0; position < plan.size(); ++position) {
    const auto i = plan[position];
    // An item whose copy began before the stop is the item being copied: it
    // is finished, as a stop always lets the current item finish.
    const bool begun = ahead && ahead->position() == position;
    if (!begun && stop.load(std::memory_order_acquire)) {
      report.ending = Ending::Stopped;
      break;
    }
    if (i >= items.size()) continue;
    const CardItem& item = items[i];

    std::optional<Outcome> outcome = look_up(ctx, item, seen);
    std::optional<std::expected<Copied, IndexError>> copied;
    if (ahead && ahead->position() == position) {
      auto early = ahead->take(p, item, progress);
      ahead.reset();
      if (outcome) {
        drop_copied(ctx, std::move(early));
      } else {
        copied.emplace(std::move(early));
      }
    } else if (ahead) {
      ahead->drop(ctx);
      ahead.reset();
    }
    if (!outcome && !copied) {
      copied.emplace(copy_item(ctx, storage, items, item, target, [&](std::uint64_t n) {
        if (progress) progress(item_report(p, item, n));
      }));
    }
    if (!outcome) {
      if (*copied) {
        copy_next(position);
        outcome = finish_and_store(ctx, std::move(**copied), target);
      } else {
        outcome = std::unexpected(copied->error());
      }
    }
    // A stall is not tried again: a second wait costs as long again, and the
    // first reader may still hold the device.
    if (!*outcome && !ends_or_not_tried_again(outcome->error())) {
      // The card is read by one copy at a time.
      if (ahead) ahead->wait();
      outcome = import_camera_item(ctx, storage, items, i, target, seen, p, progress);
    }
    const Outcome& result = *outcome;

    if (result) {
      if (result->kind == ItemOutcome::Kind::Skipped) {
        ++report.skipped;
      } else {
        seen.note(item, result->hash);
        ++report.imported;
        ++(is_video(item) ? report.videos : report.photos);
        if (result->kind == ItemOutcome::Kind::Stored) {
          ++report.stored;
          report.stored_hashes.push_back(result->hash);
          p.new_bytes += item.size;
        }
      }
    } else if (result.error().get_if<IndexError::DiskFull>()) {
      report.ending = Ending::DiskFull;
      break;
    } else if (is_stall(result.error())) {
      qor_applog::warn(kTarget, "a camera stopped answering");
      report.ending = Ending::Stalled;
      break;
    } else {
      qor_applog::warn(kTarget, "an item could not be imported from a camera or card",
                       {qor_applog::text("error", result.error().message())});
      if (!storage->is_present()) {
        report.ending = Ending::Disconnected;
        break;
      }
      ++report.failed;
    }

    p.bytes_done += item.size;
    ++p.items_done;
    p.item_total = 0;
    p.item_done = 0;
    if (progress) progress(p);
  }

  // A copy started before the import ended is not stored.
  if (ahead) ahead->drop(ctx);
  if (remember) remember_seen(ctx.incoming.fs(), ctx.cache, target.source, seen);
  return report;
}

}  // namespace qor_media::camera
