// The scan report's own rules and the small steps of an apply that stand
// apart from the transaction's order: deferring, restoring, the received
// list and the preview files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "qor/library/scan/apply.hpp"
#include "qor/media/previews/names.hpp"
#include "status.hpp"

namespace qor_library::scan {

namespace fs = std::filesystem;

// Past the cap further paths are dropped without notice, so the list is a sample and its length is
// no count.
void ScanReport::example(std::string_view rel_path) {
  if (examples.size() < kMaxExamples) examples.emplace_back(rel_path);
}

namespace {
// The elements of `from` are left moved-from, not erased, so the source must be thrown away
// afterwards, as merge does with its by-value argument.
template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

// Folds a partial report into this one. Once either side is incomplete the result stays
// incomplete. Examples already here keep their places: with room for two more and five offered,
// the first two are taken.
void ScanReport::merge(ScanReport o) {
  incomplete = incomplete || o.incomplete;
  for (auto& e : o.examples) {
    if (examples.size() >= kMaxExamples) break;
    examples.push_back(std::move(e));
  }
  append(records, o.records);
  append(taken_back, o.taken_back);
  append(deferred, o.deferred);
  append(pending_done, o.pending_done);
  append(jpeg_previews, o.jpeg_previews);
  append(video_previews, o.video_previews);
  files += o.files;
  unchanged += o.unchanged;
  hashed += o.hashed;
  hashed_bytes += o.hashed_bytes;
  new_rows += o.new_rows;
  moved += o.moved;
  content_changed += o.content_changed;
  gone += o.gone;
  missing += o.missing;
  restored += o.restored;
  photos_added += o.photos_added;
  added_by_record += o.added_by_record;
  added_by_record_elsewhere += o.added_by_record_elsewhere;
  added_by_content += o.added_by_content;
  added_in_phone_place += o.added_in_phone_place;
  records_appended += o.records_appended;
  not_from_a_phone += o.not_from_a_phone;
  previews_recorded += o.previews_recorded;
}

// A listed hash stops counting as deleted as soon as this run's report has taken it back, so the
// answer can change between two calls while the report grows. The list itself is not altered.
bool DeletedView::contains(const qor_record::ids::Hash32& hash) const {
  if (!list_.contains(hash)) return false;
  return std::find(report_.taken_back.begin(), report_.taken_back.end(), hash) ==
         report_.taken_back.end();
}

// The entry carries the same full-read condition that read() uses for changed files, so a file
// that was due a full read keeps that need while it waits.
void defer(ScanReport& report, const ScanContext& ctx, const DiskFile& file) {
  std::error_code ec;
  fs::path rel = file.path.lexically_relative(ctx.root());
  // The relative path is worked out as text. With root /photos, /photos/a/b.jpg gives a/b.jpg, but
  // /other/b.jpg gives ../other/b.jpg, which leaves the root, so the stored path is used instead.
  if (rel.empty() || *rel.begin() == "..") rel = fs::path(file.rel_path);
  report.deferred.push_back(Deferred{file.rel_path, std::move(rel),
                                     ctx.rebuild || ctx.pending_full.contains(file.rel_path)});
}

std::expected<void, qor_files::error::IndexError> restore_photo(qor_library::index::Index& index,
                                                                const qor_record::ids::Hash32& hash,
                                                                std::int64_t now_ms,
                                                                ScanReport& report) {
  auto photo = index.photo(hash);
  if (!photo) return std::unexpected(photo.error());
  // An unknown photo or one that is not missing is success without any change, so a second call
  // for the same hash neither writes nor counts again.
  if (!*photo || (*photo)->status != qor_library::index::photo_status::kMissing) return {};
  if (auto r = index.set_photo_status(hash, qor_library::index::photo_status::kHere); !r) return r;
  if (auto r = index.close_reports(report_kind::kFilesMissing, hash, now_ms, 1); !r) {
    return std::unexpected(r.error());
  }
  ++report.restored;
  return {};
}

// The list is emptied before anything can return, so a later call does not append the same records
// twice, even when this append fails or there is nowhere to write. `force` makes the append happen
// with an empty list. A failure is noted on the received list and not returned, so the caller
// carries on.
void write_records(const ScanContext& ctx, ScanReport& report, bool force) {
  std::vector<qor_library::incoming::Record> records = std::move(report.records);
  report.records.clear();
  if (ctx.received == nullptr) return;
  if (records.empty() && !force) return;
  if (auto r = ctx.received->append(records); r) {
    report.records_appended += records.size();
  } else {
    ctx.received->note_failure(r.error());
  }
}

// Goes exactly two levels deep, folders and then the files in them. File system errors only
// shorten the walk, while an index error ends it and is returned. The count is of rows written,
// including those that were there before.
std::expected<std::uint64_t, qor_files::error::IndexError> record_previews(
    qor_library::index::Index& index, const fs::path& previews) {
  std::uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator top(previews, ec);
  if (ec) return count;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    // is_directory follows links, so a link to a folder needs the second test to be left out.
    if (!top->is_directory(dec) || top->is_symlink(dec)) continue;
    fs::directory_iterator inner(top->path(), dec);
    if (dec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(dec)) {
      if (dec) break;
      // Foreign names are skipped, whatever their bytes.
      const auto name = qor_media::previews::parse_preview_name(inner->path().filename().native());
      if (!name) continue;
      auto photo = index.photo(name->hash);
      if (!photo) return std::unexpected(photo.error());
      // A preview whose photo the index does not know gets no row.
      if (!*photo) continue;
      const auto st = detail::status_at(AT_FDCWD, inner->path().c_str());
      // status_at does not follow links, so a link with a valid preview name fails this test too.
      if (!st || !S_ISREG(st->mode)) continue;
      const bool jpeg = (*photo)->mime && *(*photo)->mime == "image/jpeg";
      // `made_by` reads as (size is 320 or the photo is a JPEG) ? 1 : 2. A 320 preview gets 1 for
      // any photo; another size gets 1 for a JPEG and 2 otherwise, also when the mime type is
      // unknown.
      qor_library::index::PreviewRow row{
          .hash = name->hash,
          .px = name->size,
          .bytes = st->size,
          .made_by = static_cast<std::uint8_t>(name->size == 320 || jpeg ? 1 : 2),
          .made_ms = st->modified_ms};
      if (auto r = index.upsert_preview(row); !r) return std::unexpected(r.error());
      ++count;
    }
  }
  return count;
}

}  // namespace qor_library::scan
