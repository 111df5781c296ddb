// One apply: the comparison and the reads written into the index in one
// transaction. The deleted-here list is only read here; what the scan takes
// off it is listed in the report, so that a rolled-back apply leaves the
// caller's list exactly as it was.

#include <limits>
#include <map>

#include "qor/library/scan/apply.hpp"
#include "status.hpp"

namespace qor_library::scan {

namespace {

using qor_library::index::FileRow;
namespace state = qor_library::index::file_state;

// An absent id stays absent, so new_files() skips the identity match for such a file and goes by
// content alone.
std::optional<std::vector<std::uint8_t>> id_bytes(
    const std::optional<qor_files::platform::FileId>& id) {
  if (!id) return std::nullopt;
  return std::vector<std::uint8_t>(id->begin(), id->end());
}

// Read completely, and the file still has the status it had then.
bool usable(const DiskFile& file, const Read& read) {
  // The comparison is with the size and time the read saw, not the listing's, which is why the
  // rows below store read.size and read.mtime_ms. The hash test also lets callers dereference
  // read.hash once this returns true.
  return read.read && read.hash && detail::unchanged_since(file.path, read.size, read.mtime_ms);
}

// The row rewritten as the file now at `file`'s path.
void take_over(FileRow& row, const DiskFile& file, const Read& read, std::int64_t gen) {
  // The hash, id and first_seen_ms are left alone: a caller passes a row that already holds this
  // content's hash, or sets the hash itself before inserting.
  row.rel_path = file.rel_path;
  row.disk_name = file.disk_name;
  row.area = file.area;
  row.size = read.size;
  row.mtime_ms = read.mtime_ms;
  row.file_id = id_bytes(read.file_id);
  row.state = state::kPresent;
  row.gone_since_ms.reset();
  row.scan_gen = gen;
}

// now - minutes * 60000, both the product and the difference saturating.
std::int64_t cutoff(std::int64_t now_ms, std::uint64_t minutes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A span of 2 minutes is 120000 ms, so a now_ms of 500000 gives 380000. The division tests for
  // overflow before the multiplication can happen.
  const std::int64_t span = minutes > static_cast<std::uint64_t>(kMax / 60000)
                                ? kMax
                                : static_cast<std::int64_t>(minutes) * 60000;
  // The span is never negative, so kMin + span cannot overflow, while now_ms - span could. With
  // the largest span, kMin + span is -1, and an earlier now_ms yields kMin.
  return now_ms < kMin + span ? kMin : now_ms - span;
}

// Serves a single run() inside one transaction. It holds references to the caller's data, so it
// must not outlive the callback that builds it.
class Apply {
 public:
  Apply(qor_library::index::Index& ix, const ScanContext& ctx, Prepared& prepared, Reads& reads,
        const qor_library::qordir::DeletedHere& deleted,
        const std::unordered_set<std::string>& paths, ScanReport& report, std::int64_t gen)
      : ix_(ix),
        ctx_(ctx),
        p_(prepared),
        reads_(reads),
        deleted_(deleted, report),
        paths_(paths),
        r_(report),
        gen_(gen) {}

  // The order matters. new_files() must claim rows as moved before gone() marks the unclaimed
  // ones, and it must revive rows gone since earlier scans before missing() can turn them and
  // their photos missing. The first error ends the run.
  qor_library::index::Result<void> run() {
    if (auto x = changed(); !x) return x;
    if (auto x = new_files(); !x) return x;
    if (auto x = gone(); !x) return x;
    if (auto x = missing(); !x) return x;
    // A scan limited to some paths has not seen the whole folder, so it neither counts as a full
    // scan nor records previews.
    const bool whole = !p_.scope.has_value();
    if (whole) {
      if (auto x = ix_.set_meta("last_full_scan_ms", std::to_string(ctx_.now_ms)); !x) return x;
    }
    // Stored in the same transaction as the rows stamped with gen_, so the two cannot disagree
    // after a rollback.
    if (auto x = ix_.set_meta("scan_generation", std::to_string(gen_)); !x) return x;
    if (ctx_.rebuild && whole) {
      auto n = record_previews(ix_, ctx_.paths.previews);
      if (!n) return std::unexpected(n.error());
      r_.previews_recorded += *n;
    }
    write_records(ctx_, r_, ctx_.rebuild && whole);
    return {};
  }

 private:
  qor_library::index::Result<void> fresh(const DiskFile& file, const Read& read) {
    return new_content(ix_, ctx_, file, read, *read.hash, deleted_, paths_, r_);
  }

  // A file that could not be read is left out without being deferred; the others, such as one
  // altered since its read, go to defer().
  void not_applied(const DiskFile& file, const Read& read) {
    if (read.reason != read_reason::kUnreadable) defer(r_, ctx_, file);
  }

  qor_library::index::Result<void> changed() {
    for (std::size_t i = 0; i < p_.changed.size(); ++i) {
      auto& [old, file] = p_.changed[i];
      // Reads are matched to files by position, so changed_reads needs one entry per changed pair;
      // at() throws if it is shorter.
      const Read& read = reads_.changed_reads.at(i);
      if (!usable(file, read)) {
        not_applied(file, read);
        continue;
      }
      // Starting from the old row keeps its id, path and first_seen_ms, while `old` stays intact
      // for the comparisons below.
      FileRow row = old;
      row.size = read.size;
      row.mtime_ms = read.mtime_ms;
      row.disk_name = file.disk_name;
      row.area = file.area;
      row.gone_since_ms.reset();
      row.scan_gen = gen_;
      // Only the size, time or state differed, not the content. A row without a hash never gets in
      // here, because a usable read always has one.
      if (old.hash == read.hash) {
        // A kChanged row keeps its mark, since an equal hash only shows that the content is the
        // same as when it was marked. A gone or missing row becomes present.
        row.state = old.state == state::kChanged ? state::kChanged : state::kPresent;
        if (auto x = ix_.update_file(row); !x) return x;
        if (old.state == state::kGone || old.state == state::kMissing) {
          if (auto x = restore_photo(ix_, *read.hash, ctx_.now_ms, r_); !x) return x;
        }
        continue;
      }
      row.hash = read.hash;
      row.file_id = id_bytes(read.file_id);
      // If the old content was a photo, the new bytes do not silently take its place: the row is
      // marked kChanged, fresh() is not called, and the report carries old.hash because the row
      // now holds the new one.
      if (old.hash) {
        auto photo = ix_.photo(*old.hash);
        if (!photo) return std::unexpected(photo.error());
        if (*photo) {
          row.state = state::kChanged;
          if (auto x = ix_.update_file(row); !x) return x;
          auto rep =
              ix_.add_report(report_kind::kContentChanged, old.hash, row.rel_path, ctx_.now_ms);
          if (!rep) return std::unexpected(rep.error());
          ++r_.content_changed;
          r_.example(row.rel_path);
          continue;
        }
      }
      // The row had no hash, or its hash belonged to no photo, so the content is judged like that
      // of a new file.
      row.state = state::kPresent;
      if (auto x = ix_.update_file(row); !x) return x;
      if (auto x = fresh(file, read); !x) return x;
    }
    return {};
  }

  qor_library::index::Result<void> new_files() {
    // Gone rows by identity (a later one replaces an earlier) and by
    // content, in the gone list's order.
    std::map<std::vector<std::uint8_t>, std::size_t> by_id;
    // Several gone rows can share a hash, and each may be claimed once. With two gone copies and
    // three new files of that content, two files are moves and the third gets a row of its own.
    std::map<qor_record::ids::Hash32, std::vector<std::size_t>> by_hash;
    for (std::size_t i = 0; i < p_.gone.size(); ++i) {
      const FileRow& g = p_.gone[i];
      if (g.file_id) by_id[*g.file_id] = i;
      if (g.hash) by_hash[*g.hash].push_back(i);
    }
    used_.assign(p_.gone.size(), false);

    for (std::size_t i = 0; i < p_.new_files.size(); ++i) {
      const DiskFile& file = p_.new_files[i];
      const Read& read = reads_.new_reads.at(i);
      if (!usable(file, read)) {
        not_applied(file, read);
        continue;
      }
      // Another writer may have put a row here since the comparison.
      auto here = ix_.file_by_path(file.rel_path);
      if (!here) return std::unexpected(here.error());
      if (*here) continue;

      std::optional<std::size_t> pos;
      if (const auto id = id_bytes(read.file_id)) {
        const auto it = by_id.find(*id);
        // A file system can give a removed file's identity to another file, so an identity match
        // counts only when the hash agrees too.
        if (it != by_id.end() && !used_[it->second] && p_.gone[it->second].hash == read.hash)
          pos = it->second;
      }
      if (!pos) {
        if (const auto it = by_hash.find(*read.hash); it != by_hash.end()) {
          for (const std::size_t k : it->second) {
            if (!used_[k]) {
              pos = k;
              break;
            }
          }
        }
      }
      // The comparison lists only present or changed rows as gone, so the photo needs no restoring
      // here, unlike for the older rows further down.
      if (pos) {
        used_[*pos] = true;
        FileRow row = p_.gone[*pos];
        take_over(row, file, read, gen_);
        if (auto x = ix_.update_file(row); !x) return x;
        ++r_.moved;
        continue;
      }

      // These are rows that an earlier scan marked gone or missing. The first one is reused,
      // keeping its id and first_seen_ms, and its photo may have to be brought back.
      auto same = ix_.files_by_hash(*read.hash);
      if (!same) return std::unexpected(same.error());
      bool taken = false;
      for (FileRow& older : *same) {
        if (older.state != state::kGone && older.state != state::kMissing) continue;
        take_over(older, file, read, gen_);
        if (auto x = ix_.update_file(older); !x) return x;
        if (auto x = restore_photo(ix_, *read.hash, ctx_.now_ms, r_); !x) return x;
        ++r_.moved;
        taken = true;
        break;
      }
      if (taken) continue;

      FileRow row;
      take_over(row, file, read, gen_);
      // take_over() does not set the hash, and a row without one would be read again by the next
      // scan.
      row.hash = read.hash;
      row.first_seen_ms = ctx_.now_ms;
      if (auto id = ix_.insert_file(row); !id) return std::unexpected(id.error());
      ++r_.new_rows;
      if (auto x = fresh(file, read); !x) return x;
    }
    return {};
  }

  qor_library::index::Result<void> gone() {
    for (std::size_t i = 0; i < p_.gone.size(); ++i) {
      if (i < used_.size() && used_[i]) continue;
      // The comparison was made before this transaction, so the row is looked up again. One that
      // is already gone or missing is skipped, otherwise its gone_since_ms would start over and
      // put off its turning missing.
      auto now = ix_.file_by_id(p_.gone[i].id);
      if (!now) return std::unexpected(now.error());
      if (!*now || ((*now)->state != state::kPresent && (*now)->state != state::kChanged)) continue;
      FileRow row = p_.gone[i];
      row.state = state::kGone;
      row.gone_since_ms = ctx_.now_ms;
      if (auto x = ix_.update_file(row); !x) return x;
      ++r_.gone;
      r_.example(row.rel_path);
    }
    return {};
  }

  qor_library::index::Result<void> missing() {
    auto rows = ix_.files_gone_before(cutoff(ctx_.now_ms, ctx_.missing_after_min));
    if (!rows) return std::unexpected(rows.error());
    for (FileRow& row : *rows) {
      row.state = state::kMissing;
      if (auto x = ix_.update_file(row); !x) return x;
      ++r_.missing;
      if (!row.hash) continue;
      auto copies = ix_.files_by_hash(*row.hash);
      if (!copies) return std::unexpected(copies.error());
      // The row itself was just saved as missing, so only another present copy can keep the photo;
      // a kChanged row does not count.
      bool present = false;
      for (const FileRow& c : *copies) present = present || c.state == state::kPresent;
      if (present) continue;
      auto photo = ix_.photo(*row.hash);
      if (!photo) return std::unexpected(photo.error());
      // A photo deleted here keeps that status. When two rows of one photo expire together, the
      // first sets it missing and the second stops here, so there is one report.
      if (!*photo || (*photo)->status != qor_library::index::photo_status::kHere) continue;
      if (auto x = ix_.set_photo_status(*row.hash, qor_library::index::photo_status::kMissing); !x)
        return x;
      auto rep = ix_.add_report(report_kind::kFilesMissing, row.hash, row.rel_path, ctx_.now_ms);
      if (!rep) return std::unexpected(rep.error());
    }
    return {};
  }

  qor_library::index::Index& ix_;
  const ScanContext& ctx_;
  Prepared& p_;
  Reads& reads_;
  DeletedView deleted_;
  const std::unordered_set<std::string>& paths_;
  ScanReport& r_;
  std::int64_t gen_;
  // One flag per entry of p_.gone, set by new_files() when a file claims the row and read by
  // gone().
  std::vector<bool> used_;
};

}  // namespace

std::expected<ScanReport, qor_files::error::IndexError> apply_with(
    qor_library::index::Index& index, const ScanContext& ctx, Prepared prepared, Reads reads,
    const qor_library::qordir::DeletedHere& deleted,
    const std::optional<std::unordered_set<std::string>>& new_paths) {
  // Paths whose received-list records choose() must leave to the files lying there. Without a
  // snapshot choose() never looks at them, so the set may stay empty.
  std::unordered_set<std::string> paths;
  if (new_paths) {
    paths = *new_paths;
  } else if (ctx.snapshot) {
    for (const auto& f : prepared.new_files) paths.insert(f.rel_path);
    for (const auto& c : prepared.changed) paths.insert(c.second.rel_path);
  }
  ScanReport base;
  base.files = prepared.listed;
  base.unchanged = prepared.same.size();
  for (const auto* list : {&reads.new_reads, &reads.changed_reads}) {
    for (const Read& r : *list) {
      // Counts completed reads, including those that usable() turns down later.
      if (!r.hash) continue;
      ++base.hashed;
      base.hashed_bytes += r.counted_size;
    }
  }
  return index.with_tx([&](qor_library::index::Index& ix)
                           -> std::expected<ScanReport, qor_files::error::IndexError> {
    auto gen = ix.meta_i64("scan_generation");
    if (!gen) return std::unexpected(gen.error());
    // A fresh copy for each call of the callback, so the counts start from the base totals.
    ScanReport report = base;
    // The generation goes up by one, say from 41 to 42, and stays at the maximum rather than
    // overflowing.
    Apply apply(ix, ctx, prepared, reads, deleted, paths, report,
                *gen == std::numeric_limits<std::int64_t>::max() ? *gen : *gen + 1);
    if (auto x = apply.run(); !x) return std::unexpected(x.error());
    return report;
  });
}

}  // namespace qor_library::scan
