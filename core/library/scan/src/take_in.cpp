// Taking in chosen files. The rows were listed to a person some time ago;
// between then and now the file may have been edited, moved or removed, so
// each one is checked again against its read and its row inside the
// transaction, and anything that does not match is left as it is.
#include "qor/library/scan/take_in.hpp"

#include <atomic>
#include <iterator>
#include <span>

#include "qor/library/scan/apply.hpp"
#include "qor/library/scan/par_map.hpp"
#include "qor/library/scan/places.hpp"
#include "status.hpp"

namespace qor_library::scan {

namespace {

using qor_library::index::FileRow;

// Size and time are those the row recorded, not what is on disk now; the later read brings the
// current values.
DiskFile file_of(const FileRow& row, const ScanContext& ctx) {
  return DiskFile{.rel_path = row.rel_path,
                  .path = disk_path(ctx.root(), row),
                  .disk_name = row.disk_name,
                  .size = row.size,
                  .mtime_ms = row.mtime_ms,
                  .area = row.area};
}

// A file directly in the root has no folder part, so it is refused even if its name equals a
// person's folder.
bool in_a_person_folder(std::string_view rel_path, const ScanContext& ctx) {
  const auto slash = rel_path.find('/');
  return slash != std::string_view::npos &&
         ctx.folders.person_by_folder(rel_path.substr(0, slash)).has_value();
}

template <class T>
void move_into(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// Decides each chosen file inside one transaction. It holds only references, so the index,
// context, deleted list and result must outlive it. Call one() for each pair, then write_records()
// once, since one() only collects the records.
class TakeIn {
 public:
  TakeIn(qor_library::index::Index& ix, const ScanContext& ctx,
         const qor_library::qordir::DeletedHere& deleted, TakenIn& out)
      : ix_(ix), ctx_(ctx), deleted_(deleted), out_(out) {}

  // Leads each file to one outcome: changed, not media, restored, already known or added. The
  // check in still_the_same comes first because it also rules out a read without a hash, which the
  // steps below dereference. Only index errors are returned; a file that does not qualify is
  // counted and gives success.
  qor_library::index::Result<void> one(const TakeInPair& pair, const Read& read) {
    const auto& [chosen, file] = pair;
    auto current = still_the_same(chosen, file, read);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      ++out_.changed_or_gone;
      return {};
    }
    FileRow& row = **current;
    if (!read.may_take) {
      ++out_.not_photos_or_videos;
      // Size and time go along with the id, so the verdict is tied to the state of the file that
      // the row describes.
      out_.not_media.push_back(NotMediaFile{row.id, row.size, row.mtime_ms});
      return {};
    }
    auto photo = ix_.photo(*read.hash);
    if (!photo) return std::unexpected(photo.error());
    const std::uint8_t status = *photo ? (**photo).status : qor_library::index::photo_status::kHere;
    // Three cases count as coming back: the photo is marked deleted, it is marked missing, or its
    // hash is still on the deleted list although the status says otherwise.
    if (*photo &&
        (status == qor_library::index::photo_status::kDeletedHere ||
         status == qor_library::index::photo_status::kMissing || deleted_.contains(*read.hash))) {
      // The photo's file is here after all: it is back, not merely known.
      if (auto r = restore(*read.hash, status); !r) return r;
    } else if (*photo) {
      ++out_.already_photos;
      // Phone and person come from the existing photo, not from the folders this copy lies in.
      out_.records.push_back(qor_library::incoming::Record{.path = row.rel_path,
                                                           .hash = *read.hash,
                                                           .size = read.counted_size,
                                                           .stored_ms = ctx_.now_ms,
                                                           .phone = (*photo)->source_device,
                                                           .person = (*photo)->person,
                                                           .k = qor_library::incoming::kTakenIn});
    } else if (auto added = add(file, read); !added) {
      return added;
    }
    // The folder has become a person's since the file was recorded.
    if (row.area != qor_library::index::file_area::kPersonFolder) {
      // No new folder lookup is needed, as take_in_prepare lets through only files in a person's
      // folder. The row written back is the one fetched in this transaction, not the older listed
      // one. Files refused above have already returned and keep their area.
      row.area = qor_library::index::file_area::kPersonFolder;
      if (auto x = ix_.update_file(row); !x) return x;
    }
    return {};
  }

  void write_records() {
    if (ctx_.received == nullptr || out_.records.empty()) return;
    // A failed append is noted and does not undo the photos taken in.
    if (auto r = ctx_.received->append(out_.records); !r) ctx_.received->note_failure(r.error());
  }

 private:
  // The row as it is now, when both it and the file are still what was
  // read: none when the file changed, or the row went, moved, is no longer
  // present or holds other content.
  qor_library::index::Result<std::optional<FileRow>> still_the_same(const FileRow& chosen,
                                                                    const DiskFile& file,
                                                                    const Read& read) {
    // The disk is compared with the read, not with the listed row. If the row says time 1000 and
    // the file was read at time 2000 with the same hash, it still passes; if the disk shows 3000
    // by now, it does not.
    if (!read.hash || !detail::unchanged_since(file.path, read.size, read.mtime_ms))
      return std::nullopt;
    auto now = ix_.file_by_id(chosen.id);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::nullopt;
    const FileRow& row = **now;
    if (row.state != qor_library::index::file_state::kPresent || row.rel_path != chosen.rel_path ||
        row.hash != read.hash) {
      return std::nullopt;
    }
    return now;
  }

  // `status` must be the photo's current one, as it picks the path. A missing photo goes through
  // restore_photo, which also closes its files-missing report; another status is simply set to
  // here; a photo already here needs no status change and is only taken off the deleted list.
  qor_library::index::Result<void> restore(const qor_record::ids::Hash32& hash,
                                           std::uint8_t status) {
    if (status == qor_library::index::photo_status::kMissing) {
      // Only a scratch report: its restored count is dropped, as `out_` keeps its own below.
      ScanReport work;
      if (auto r = restore_photo(ix_, hash, ctx_.now_ms, work); !r) return r;
    } else if (status != qor_library::index::photo_status::kHere) {
      if (auto r = ix_.set_photo_status(hash, qor_library::index::photo_status::kHere); !r)
        return r;
    }
    if (deleted_.contains(hash)) out_.taken_back.push_back(hash);
    ++out_.restored;
    ++out_.taken_in;
    return {};
  }

  qor_library::index::Result<void> add(const DiskFile& file, const Read& read) {
    // The phone may be absent when the second folder is not one of the person's phones; the photo
    // is added all the same.
    const auto [person, phone] = people_by_folders(file.rel_path, ctx_.folders);
    const AddPhoto params{.time_ms = ctx_.now_ms,
                          .source = qor_library::index::photo_source::kPhone,
                          .phone = phone,
                          .person = person,
                          .write_record = true,
                          .record_kind = qor_library::incoming::kTakenIn,
                          .mtime_is_taken = false};
    // The facts gathered while hashing are preferred; the file is opened again only when the read
    // brought none.
    const qor_media::metadata::FileFacts facts =
        read.facts ? *read.facts : qor_media::metadata::read_facts(file.path);
    ScanReport work;
    if (auto r = add_photo(ix_, ctx_,
                           PhotoInput{file, facts, params, *read.hash, read.counted_size}, work);
        !r) {
      return r;
    }
    // Only these three lists leave the scratch report. Its other counts and lists end here.
    move_into(out_.records, work.records);
    move_into(out_.jpeg_previews, work.jpeg_previews);
    move_into(out_.video_previews, work.video_previews);
    ++out_.taken_in;
    // A photo exists now, so the same content cannot come back here twice.
    if (deleted_.contains(*read.hash)) out_.taken_back.push_back(*read.hash);
    return {};
  }

  qor_library::index::Index& ix_;
  const ScanContext& ctx_;
  const qor_library::qordir::DeletedHere& deleted_;
  TakenIn& out_;
};

}  // namespace

TakeInFiles take_in_prepare(std::vector<FileRow> rows, const ScanContext& ctx) {
  TakeInFiles out;
  for (FileRow& row : rows) {
    if (!in_a_person_folder(row.rel_path, ctx)) {
      ++out.not_in_a_person_folder;
      continue;
    }
    // The file must be built before the row is moved into the pair, or it would take its paths
    // from a moved-from row.
    DiskFile file = file_of(row, ctx);
    out.pairs.emplace_back(std::move(row), std::move(file));
  }
  return out;
}

// The reads must stay in the order of the pairs, because take_in_apply matches them by index. This
// stage does not touch the index, so the slow reading can be done before the transaction.
std::vector<Read> take_in_read_with(const TakeInFiles& files, const ScanContext& ctx,
                                    const TakeInProgress& progress) {
  const std::uint64_t total = files.pairs.size();
  std::atomic<std::uint64_t> done{0};
  return par_map(
      std::span<const TakeInPair>(files.pairs),
      [&](const TakeInPair& pair) {
        Read read = read_file(pair.second, true, ctx);
        // fetch_add gives the old value, hence the 1 added. Each file gets its own number from 1
        // to the total, but with several threads the calls may overlap and 3 may be reported
        // before 2, so the callback must cope with both.
        const std::uint64_t n = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress) progress(n, total);
        return read;
      },
      reading_threads(files.pairs.size(), ctx.threads));
}

std::expected<TakenIn, qor_files::error::IndexError> take_in_apply(
    qor_library::index::Index& index, const ScanContext& ctx, std::vector<TakeInPair> pairs,
    std::vector<Read> reads, const qor_library::qordir::DeletedHere& deleted) {
  return index.with_tx(
      [&](qor_library::index::Index& ix) -> std::expected<TakenIn, qor_files::error::IndexError> {
        TakenIn out;
        TakeIn take(ix, ctx, deleted, out);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          // With five pairs and three reads, the last two pairs are counted here and left
          // untouched.
          if (i >= reads.size()) {
            // A pair without its read was never read.
            ++out.changed_or_gone;
            continue;
          }
          // The first index error ends the whole batch, and no partial result is returned.
          if (auto x = take.one(pairs[i], reads[i]); !x) return std::unexpected(x.error());
        }
        // Comes after the loop, so a batch stopped by an index error appends no records.
        take.write_records();
        return out;
      });
}

}  // namespace qor_library::scan
