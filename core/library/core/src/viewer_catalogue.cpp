// A Viewer computer's catalogue of the Photo home's photos: the Viewer flag,
// the role word in family.json, the completion mark, and the storing of
// catalogue pages in batches that give way to the library's other writers.

#include <chrono>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "inner.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/library/replica/paths.hpp"
#include "qor/media/metadata/local_time.hpp"
#include "qor/text/normalize.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

using qor_library::replica::ReplicaItem;
using qor_record::ids::Hash32;

namespace {

// Run before the table is used in each method here, since a library that was never a Viewer may
// not have it. The statement must therefore stay harmless when the table exists.
constexpr std::string_view kCatalogueTable = qor_library::index::schema::kCreateViewerCatalogue;
// The stored mark has three states: absent, when no filling has been noted; "0", when one began;
// and "1", when one was completed.
constexpr std::string_view kMarkBegun = "0";
constexpr std::string_view kMarkComplete = "1";
// Capture source codes of a catalogue photo's row.
constexpr std::uint8_t kSuppliedTime = 5;
constexpr std::uint8_t kNoTime = 7;
// Between batches: one pause, then short ones while writers wait.
constexpr auto kBatchPause = std::chrono::milliseconds(2);
constexpr auto kYieldPause = std::chrono::milliseconds(1);
// Two bounds on the same wait: 2000 pauses of 1 ms are about two seconds, and kLongestYield
// measures it by the clock. The count still ends the loop if the configured clock stands still.
constexpr unsigned kMostYields = 2000;
constexpr std::chrono::seconds kLongestYield{2};

constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A sum can overflow only when both numbers have the same sign, so the sign of b alone tells which
// end to stop at. The largest value plus 60000 stays the largest value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The wall-clock text of the capture at its own offset, or at this
// computer's offset for that moment when the item brings none.
std::string capture_local_of(std::int64_t capture_ms, std::optional<std::int32_t> offset_min,
                             const qor_media::metadata::ZoneRules& zone) {
  // An offset of 0 that the item brings counts as given and is used; only an absent one falls back
  // to the zone. With 120 minutes the shift is 7200000 ms, so a capture at 1000 ms is written as
  // the local time of 7201000 ms, 02:00:01.
  const std::int32_t offset = offset_min ? *offset_min : zone.offset_at_utc(capture_ms);
  const std::int64_t shift = std::int64_t{offset} * 60'000;
  const std::int64_t naive = saturating_add(capture_ms, shift);
  return store_parts::local_text(qor_media::metadata::LocalTime::from_naive_ms(naive));
}

// Builds the row of a photo whose file is not on this computer: status kElsewhere sets it apart
// from the library's own photos, and received_ms is the time of this store.
qor_library::index::PhotoRow catalogue_photo(const ReplicaItem& item, std::string_view file_name,
                                             std::int64_t seen_ms,
                                             const qor_media::metadata::ZoneRules& zone) {
  qor_library::index::PhotoRow row;
  row.hash = item.hash;
  row.size = item.size;
  row.person = item.person;
  row.source_device = item.source_device;
  row.source = qor_library::index::photo_source::kComputer;
  row.media = item.media;
  row.original_name = qor_text::nfc(file_name);
  // Zero stands for no capture time, so a photo taken exactly at the epoch is treated as undated
  // too. The offset, size and coordinates are copied either way.
  if (item.capture_ms != 0) {
    row.capture_ms = item.capture_ms;
    row.capture_local = capture_local_of(item.capture_ms, item.capture_offset_min, zone);
    row.capture_source = kSuppliedTime;
  } else {
    row.capture_source = kNoTime;
  }
  row.capture_offset_min = item.capture_offset_min;
  if (item.coords) {
    row.lat_e7 = item.coords->first;
    row.lon_e7 = item.coords->second;
  }
  row.width = item.width;
  row.height = item.height;
  row.duration_ms = item.duration_ms;
  row.received_ms = seen_ms;
  row.status = qor_library::index::photo_status::kElsewhere;
  return row;
}

// One item inside the batch's transaction.
Result<void> store_item(qor_library::index::Index& ix, const ReplicaItem& item,
                        const std::unordered_set<Hash32>& deleted, std::int64_t seen_ms,
                        const qor_media::metadata::ZoneRules& zone,
                        viewer::CatalogueReport& report) {
  // No file system holds a NUL in a name: such a path names no file there,
  // and it would be stored as the key by which the photo is fetched.
  const bool has_nul = item.rel_path.find('\0') != std::string::npos;
  // The checked path is needed twice: as a gate here, and for its file part, which becomes the
  // photo's original_name below.
  const auto safe = has_nul ? std::nullopt : qor_library::replica::safe_rel_path(item.rel_path);
  if (!safe || deleted.contains(item.hash)) {
    ++report.skipped;
    return {};
  }
  auto photo = ix.photo(item.hash);
  if (!photo) return std::unexpected(photo.error());
  // The preview bits arrive unsigned and are capped at the largest signed 64-bit value. The capped
  // value is also what the comparison below uses, so an oversized one does not count as a change
  // each time.
  const qor_library::index::ViewerEntry entry{item.hash, item.rel_path, item.mtime_ms,
                                              std::min(item.previews, kI64Max), seen_ms};
  if (*photo) {
    // Any other status means the photo is the library's own; a catalogue item must not touch it.
    if ((*photo)->status != qor_library::index::photo_status::kElsewhere) {
      ++report.skipped;
      return {};
    }
    auto old = ix.viewer_entry(item.hash);
    if (!old) return std::unexpected(old.error());
    // Only a real difference, or an entry that was missing, counts as updated. The entry is
    // written in any case, which renews its seen time; the photo row stays as first stored.
    if (!*old || (*old)->rel_path != entry.rel_path || (*old)->modified != entry.modified ||
        (*old)->previews != entry.previews) {
      ++report.updated;
    }
    return ix.viewer_upsert(entry);
  }
  // Photo row and entry share the batch's transaction, so a failure at the second takes the first
  // back as well.
  if (auto r = ix.upsert_photo(catalogue_photo(item, safe->file, seen_ms, zone)); !r) return r;
  if (auto r = ix.viewer_upsert(entry); !r) return r;
  ++report.added;
  return {};
}

}  // namespace

namespace viewer {

// The count falls before the generation rises, so a reader of catalogue_fill that sees the new
// generation no longer sees this hold counted.
CatalogueHold::~CatalogueHold() {
  if (!held_) return;
  Inner& in = *library_.inner_;
  in.catalogue_holds.fetch_sub(1);
  in.catalogue_generation.fetch_add(1);
}

}  // namespace viewer

bool Library::is_viewer() const { return inner_->viewer.load(); }

// Turning the Viewer off only clears the flag; the table and the mark stay, and a later turning on
// reads them again.
Result<void> Library::set_viewer(bool viewer) const {
  if (!viewer) {
    inner_->viewer.store(false);
    return {};
  }
  bool complete = false;
  {
    auto writer = lock_index();
    if (auto r = writer->conn().exec(kCatalogueTable); !r) return r;
    auto mark = writer->meta(viewer::kCatalogueCompleteKey);
    if (!mark) return std::unexpected(mark.error());
    if (*mark) {
      // Any mark other than "1" means a first filling that was not finished.
      complete = **mark == kMarkComplete;
    } else {
      // There is no mark, yet photos from elsewhere are listed: the catalogue is taken as complete
      // and marked so. With neither, it still waits for its first filling.
      auto elsewhere = writer->has_elsewhere_photos();
      if (!elsewhere) return std::unexpected(elsewhere.error());
      if (*elsewhere) {
        if (auto r = writer->set_meta(viewer::kCatalogueCompleteKey, kMarkComplete); !r) return r;
        complete = true;
      }
    }
  }
  // Stored before the Viewer flag. In the other order catalogue_first_fill could briefly answer
  // true for a catalogue that is complete.
  inner_->catalogue_complete.store(complete);
  inner_->viewer.store(true);
  return {};
}

Result<void> Library::note_role(std::string_view role) const {
  // Compared with the word last written, not only with the one read at
  // open: a role changed and changed back must reach the file both times.
  std::lock_guard lock(inner_->role_mu);
  qor_library::qordir::FamilyJson doc = inner_->family_info;
  // If "home" was read at open and "viewer" was written since, a change back to "home" differs
  // from role_noted and is written. Without role_noted it would match the word from open and be
  // dropped.
  if (inner_->role_noted.value_or(doc.role) == role) return {};
  doc.role = std::string(role);
  doc.written_ms = static_cast<std::uint64_t>(store_parts::wall_now(inner_->config.clock));
  if (auto r = safe_fs().write_json(inner_->paths.family_json, doc); !r) return r;
  // Set only after the write has succeeded, so a failed one is tried again at the next call with
  // the same role.
  inner_->role_noted = doc.role;
  return {};
}

viewer::CatalogueHold Library::hold_catalogue_open() const {
  // fetch_add gives the count before this hold, so only the first of several overlapping holds
  // looks at the mark. A mark already there is left alone: refreshing a complete catalogue does
  // not make it incomplete.
  if (inner_->catalogue_holds.fetch_add(1) == 0 && is_viewer()) {
    auto writer = lock_index();
    auto mark = writer->meta(viewer::kCatalogueCompleteKey);
    // A mark that cannot be read is written over: the pass has begun.
    if (!mark || !*mark) (void)writer->set_meta(viewer::kCatalogueCompleteKey, kMarkBegun);
  }
  inner_->catalogue_generation.fetch_add(1);
  return viewer::CatalogueHold(*this);
}

// Each batch is its own transaction. An error ends the call, but the batches before it stay
// stored. The hold is released on every way out.
Result<viewer::CatalogueReport> Library::store_catalogue(std::span<const ReplicaItem> items) const {
  const viewer::CatalogueHold hold = hold_catalogue_open();
  const std::int64_t seen_ms = store_parts::wall_now(inner_->config.clock);
  // Gathered before any batch, so that the list's lock is never taken
  // while the writer is held.
  std::unordered_set<Hash32> deleted;
  for (const auto& item : items) {
    std::lock_guard lock(inner_->deleted_mu);
    if (inner_->deleted_list.contains(item.hash)) deleted.insert(item.hash);
  }
  const qor_media::metadata::ZoneRules& zone = *inner_->config.zone;
  const auto& batch_seam = inner_->config.seams.catalogue_batch;
  viewer::CatalogueReport report;
  std::size_t batch = 0;
  // With a batch size of 100, 250 items would go in as 100, 100 and 50. The writer is taken anew
  // in each round and released at its end, so the pause between batches runs without it.
  for (std::size_t start = 0; start < items.size(); start += viewer::kCatalogueBatch, ++batch) {
    if (batch > 0) give_way_to_writers();
    const auto part = items.subspan(start, std::min(viewer::kCatalogueBatch, items.size() - start));
    auto writer = lock_index_uncounted();
    if (batch_seam) batch_seam(batch);
    if (auto r = writer->conn().exec(kCatalogueTable); !r) return std::unexpected(r.error());
    // Counted apart and added to the report only once the batch's transaction has gone through.
    viewer::CatalogueReport counts;
    auto stored = writer->with_tx([&](qor_library::index::Index& ix) -> Result<void> {
      for (const auto& item : part) {
        if (auto r = store_item(ix, item, deleted, seen_ms, zone, counts); !r) return r;
      }
      return {};
    });
    if (!stored) return std::unexpected(stored.error());
    report.added += counts.added;
    report.updated += counts.updated;
    report.skipped += counts.skipped;
  }
  return report;
}

// Must be called without the writer held, or those waiting could not move on. The first pause is
// taken even when nobody seems to wait.
void Library::give_way_to_writers() const {
  std::this_thread::sleep_for(kBatchPause);
  const auto& clock = inner_->config.clock;
  const auto start = clock->monotonic();
  for (unsigned n = 0; n < kMostYields && writer_waiters() > 0; ++n) {
    if (clock->monotonic().saturating_since(start) >= kLongestYield) break;
    std::this_thread::sleep_for(kYieldPause);
  }
}

// The flag in memory turns at once for catalogue_first_fill; the stored mark is what set_viewer
// reads when the Viewer is next turned on.
Result<void> Library::mark_catalogue_complete() const {
  inner_->catalogue_complete.store(true);
  return with_index([](qor_library::index::Index& ix) {
    return ix.set_meta(viewer::kCatalogueCompleteKey, kMarkComplete);
  });
}

Result<qor_library::index::ViewerCounts> Library::viewer_counts() const {
  return with_index([](qor_library::index::Index& ix) -> Result<qor_library::index::ViewerCounts> {
    if (auto r = ix.conn().exec(kCatalogueTable); !r) return std::unexpected(r.error());
    return ix.viewer_counts();
  });
}

// The library's own items come first and win: a catalogue photo whose hash is among them is left
// out, so no catalogue row repeats an own photo.
Result<std::vector<ReplicaItem>> Library::viewer_items() const {
  auto own = replica_items();
  if (!own) return std::unexpected(own.error());
  std::unordered_set<Hash32> held;
  held.reserve(own->size());
  for (const auto& item : *own) held.insert(item.hash);

  auto writer = lock_index();
  if (auto r = writer->conn().exec(kCatalogueTable); !r) return std::unexpected(r.error());
  // Collects which previews lie on this computer. A photo with rows for 320 and 1600 gets both
  // bits; other sizes add none.
  std::unordered_map<Hash32, std::uint64_t> here;
  {
    auto rows = writer->all_previews();
    if (!rows) return std::unexpected(rows.error());
    for (const auto& p : *rows) {
      if (p.px == 320) here[p.hash] |= qor_library::replica::preview_bits::kSmall;
      if (p.px == 1600) here[p.hash] |= qor_library::replica::preview_bits::kLarge;
    }
  }
  auto catalogue = writer->viewer_photos(qor_library::index::photo_status::kElsewhere);
  if (!catalogue) return std::unexpected(catalogue.error());
  std::vector<ReplicaItem> out = std::move(*own);
  for (auto& [row, entry] : *catalogue) {
    if (held.contains(row.hash)) continue;
    const auto bits = here.find(row.hash);
    // The bits are those found here, not entry.previews, which came with the catalogue item. A
    // photo without a preview on this computer gets 0.
    out.push_back(store_parts::replica_item(std::move(row), std::move(entry.rel_path),
                                            entry.modified, bits == here.end() ? 0 : bits->second));
  }
  return out;
}

// The generation is read before the holds. Two answers with the same generation and no hold
// therefore mean that no store began or ended between them.
std::pair<std::uint64_t, bool> Library::catalogue_fill() const {
  return {inner_->catalogue_generation.load(), inner_->catalogue_holds.load() > 0};
}

bool Library::catalogue_store_running() const { return inner_->catalogue_holds.load() > 0; }

bool Library::catalogue_first_fill() const {
  return is_viewer() && !inner_->catalogue_complete.load(std::memory_order_acquire);
}

}  // namespace qor_library::core
