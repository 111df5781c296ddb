#include "qor/library/scan/read.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "qor/files/hash.hpp"
#include "qor/library/scan/par_map.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/metadata/byte_source.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/head.hpp"
#include "qor/media/metadata/listed.hpp"

namespace qor_library::scan {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The head verdict of a file that was not judged.
constexpr std::uint8_t kNoHead = 255;
// Files up to this size are read once, whole, for the hash, the head and
// the facts together; larger ones are hashed in chunks and their heads and
// metadata read again where they lie.
constexpr std::size_t kReadWholeUpTo = 256 * 1024;

std::int64_t now_ms(const qor_clock::Clock& clock) {
  const std::uint64_t w = clock.wall_ms();
  return w > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(w);
}

Read not_read(const DiskFile& file, std::uint8_t reason) {
  Read r;
  r.counted_size = file.size;
  r.reason = reason;
  return r;
}

}  // namespace

Read read_file(const DiskFile& file, bool full, const ScanContext& ctx) {
  // A time just behind the clock (or slightly ahead of it, as another
  // computer's clock may be) means the file is still being written; one far
  // ahead is a wrong clock, not a writer.
  const auto busy = [&](const qor_files::FileStat& st) {
    const std::int64_t now = now_ms(*ctx.clock);
    const std::int64_t upper = now > kMax - kBusyAfterMs ? kMax : now + kBusyAfterMs;
    return st.modified_ms > now - kBusyBeforeMs && st.modified_ms <= upper;
  };
  const auto hashed = qor_files::hash_file_watching(file.path, busy, full ? kReadWholeUpTo : 0);
  if (!hashed) return not_read(file, read_reason::kUnreadable);
  const auto* watched = std::get_if<qor_files::WatchedHash>(&*hashed);
  if (watched == nullptr) return not_read(file, read_reason::kChanging);
  if (watched->before.len != watched->after.len ||
      watched->before.modified_ms != watched->after.modified_ms ||
      watched->before.len != watched->bytes) {
    return not_read(file, read_reason::kChanging);
  }

  Read r;
  r.read = true;
  r.size = watched->before.len;
  r.mtime_ms = watched->before.modified_ms;
  r.counted_size = r.size;
  r.hash = watched->hash;
  r.reason = read_reason::kRead;

  std::uint8_t head = kNoHead;
  if (full && watched->whole) {
    // The head and the facts from the very bytes that were hashed.
    const std::span<const std::uint8_t> bytes(*watched->whole);
    head = static_cast<std::uint8_t>(qor_media::metadata::judge_head(
        bytes.first(std::min(bytes.size(), qor_media::metadata::head_size))));
    qor_media::metadata::MemorySource src(bytes);
    r.facts = qor_media::metadata::read_facts(src, file.path);
  } else if (full) {
    if (const auto judged = qor_media::metadata::read_head(file.path))
      head = static_cast<std::uint8_t>(*judged);
  }
  r.file_id = qor_files::platform::file_id(file.path);
  if (full && !r.facts) r.facts = qor_media::metadata::read_facts(file.path);

  if (head == kNoHead || !qor_media::metadata::name_is_allowed(file.rel_path)) return r;
  const bool ending = qor_media::metadata::has_listed_ending(file.rel_path);
  r.is_media =
      head == static_cast<std::uint8_t>(qor_media::metadata::HeadJudgement::Media) ||
      (head == static_cast<std::uint8_t>(qor_media::metadata::HeadJudgement::Unsure) && ending);
  // In a phone's own dated place everything the phone sent belongs, unless
  // its content plainly contradicts a photo's name.
  r.may_take =
      place_of(file.rel_path, ctx.folders)
          ? r.is_media
          : !(head == static_cast<std::uint8_t>(qor_media::metadata::HeadJudgement::NotMedia) &&
              ending);
  return r;
}

Reads read(const Prepared& prepared, const ScanContext& ctx) {
  Reads out;
  out.new_reads = par_map(
      std::span<const DiskFile>(prepared.new_files),
      [&](const DiskFile& f) { return read_file(f, true, ctx); },
      reading_threads(prepared.new_files.size(), ctx.threads));
  using Pair = std::pair<qor_library::index::FileRow, DiskFile>;
  out.changed_reads = par_map(
      std::span<const Pair>(prepared.changed),
      [&](const Pair& p) {
        const bool full = ctx.rebuild || ctx.pending_full.contains(p.second.rel_path);
        return read_file(p.second, full, ctx);
      },
      reading_threads(prepared.changed.size(), ctx.threads));
  return out;
}

}  // namespace qor_library::scan
