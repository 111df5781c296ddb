// The received list made whole from the index. Lock order: the
// maintenance lock (held by callers of the repair), the list lock, then the
// writer; the writer is held only while rows are read, never while the
// list is written.

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/reports.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

namespace {

// A capture source that says a phone's own camera took the photo.
constexpr std::uint8_t kPhoneCamera = 5;

// The hash bytes come first and have the same length for each Hash32, so hash and path need no
// separator to stay distinct. The key is raw bytes, not printable text.
std::string pair_key(const Hash32& hash, std::string_view rel_path) {
  std::string key(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  key.append(rel_path);
  return key;
}

// A photo from a phone counts as kFromPhone only if its capture source is the phone's camera; with
// another capture source it falls through to unknown origin.
std::uint8_t kind_of(const qor_library::index::PhotoRow& row) {
  if (row.source == qor_library::index::photo_source::kComputer)
    return qor_library::incoming::kFromComputer;
  if (row.source == qor_library::index::photo_source::kPhone && row.capture_source == kPhoneCamera)
    return qor_library::incoming::kFromPhone;
  return qor_library::incoming::kUnknownOrigin;
}

// row points into a PhotoLookup, which therefore has to outlive the candidate.
struct Candidate {
  std::string rel_path;
  std::uint64_t size = 0;
  const qor_library::index::PhotoRow* row = nullptr;
};

// One index look-up per hash; only photos here or missing count.
class PhotoLookup {
 public:
  // Gives null for a photo that does not count. That answer is cached as an empty optional, so
  // several files with one hash cost one look-up; a failed look-up is not cached.
  Result<const qor_library::index::PhotoRow*> find(qor_library::index::Index& ix,
                                                   const Hash32& hash) {
    auto it = rows_.find(hash);
    if (it == rows_.end()) {
      auto row = ix.photo(hash);
      if (!row) return std::unexpected(row.error());
      if (*row && (*row)->status != qor_library::index::photo_status::kHere &&
          (*row)->status != qor_library::index::photo_status::kMissing) {
        row->reset();
      }
      it = rows_.emplace(hash, std::move(*row)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  // Node-based, so that candidates may point into it.
  std::unordered_map<Hash32, std::optional<qor_library::index::PhotoRow>> rows_;
};

}  // namespace

// Finds what the index knows and the list lacks, by comparing (hash, path) pairs, and appends it.
// The list lock is held from the snapshot to the append. The result is the number of records
// appended; 0 can also mean that there is no list, that its state is Newer or that keep_going
// asked to stop.
Result<std::uint64_t> Library::reconcile_list(
    const std::optional<qor_library::incoming::Snapshot>& given,
    const std::function<bool()>& keep_going) const {
  std::lock_guard list_lock(inner_->list_lock);
  qor_library::incoming::ReceivedLog* list = inner_->received_list.get();
  if (!list) return 0;
  std::optional<qor_library::incoming::Snapshot> taken;
  if (!given) {
    auto snap = list->snapshot();
    if (!snap) return std::unexpected(snap.error());
    taken.emplace(std::move(*snap));
  }
  const qor_library::incoming::Snapshot& snapshot = given ? *given : *taken;
  if (snapshot.state() == qor_library::incoming::State::Newer) return 0;
  if (!keep_going()) return 0;

  // The files are read in a with_index call of their own, so that the set of listed pairs is built
  // between the two calls without holding the writer.
  auto files =
      with_index([](qor_library::index::Index& ix) { return ix.person_files_with_hash(); });
  if (!files) return std::unexpected(files.error());
  std::unordered_set<std::string> listed;
  listed.reserve(snapshot.records().size());
  for (const qor_library::incoming::Record& r : snapshot.records())
    listed.insert(pair_key(r.hash, r.path));

  PhotoLookup photos;
  std::vector<Candidate> candidates;
  std::vector<Candidate> from_reports;
  auto read = with_index([&](qor_library::index::Index& ix) -> Result<void> {
    for (qor_library::index::PersonFileHash& file : *files) {
      if (listed.contains(pair_key(file.hash, file.rel_path))) continue;
      // This leaves only the loop over files; the reports are still read, and keep_going is asked
      // again before anything is written.
      if (!keep_going()) break;
      auto row = photos.find(ix, file.hash);
      if (!row) return std::unexpected(row.error());
      if (*row) candidates.push_back({std::move(file.rel_path), file.size, *row});
    }
    auto reports = ix.open_reports(qor_library::index::report_kind::kContentChanged);
    if (!reports) return std::unexpected(reports.error());
    for (qor_library::index::ReportRow& report : *reports) {
      if (!report.hash || !report.rel_path) continue;
      auto row = photos.find(ix, *report.hash);
      if (!row) return std::unexpected(row.error());
      // The size comes from the photo's row and not from the file, because the report says that
      // the file's content has changed.
      if (*row) from_reports.push_back({std::move(*report.rel_path), (*row)->size, *row});
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());

  std::vector<qor_library::incoming::Record> records;
  records.reserve(candidates.size() + from_reports.size());
  // Moves the path out of the candidate, so a check that needs rel_path, like the one for reports
  // below, has to run before this.
  auto add = [&](Candidate& c) {
    qor_library::incoming::Record r;
    r.path = std::move(c.rel_path);
    r.hash = c.row->hash;
    r.size = c.size;
    r.stored_ms = c.row->received_ms;
    r.phone = c.row->source_device;
    r.person = c.row->person;
    r.k = kind_of(*c.row);
    records.push_back(std::move(r));
  };
  // These were checked against listed when they were collected; the candidates from reports are
  // checked only now.
  for (Candidate& c : candidates) add(c);
  for (Candidate& c : from_reports) {
    if (!listed.contains(pair_key(c.row->hash, c.rel_path))) add(c);
  }

  if (!keep_going()) return 0;
  std::uint64_t count = 0;
  // A list that is not there yet gets its header even without records.
  if (!records.empty() || snapshot.state() != qor_library::incoming::State::Found) {
    auto appended = list->append_missing(records);
    if (!appended) return std::unexpected(appended.error());
    count = *appended;
  }
  list->take_started_new();
  return count;
}

// Runs one reconcile without a caller waiting for its result, so a failure is noted on the list
// itself. A pass stopped by keep_going is no failure and is logged with added as 0.
void Library::repair_pass(const std::function<bool()>& keep_going) const {
  const auto start = inner_->config.clock->monotonic();
  auto added = reconcile_list(std::nullopt, keep_going);
  if (!added) {
    if (inner_->received_list) inner_->received_list->note_failure(added.error());
    return;
  }
  qor_applog::info(
      kLog, "list of what was received made whole (after the start)",
      {qor_applog::num("added", *added),
       qor_applog::num("took_ms", inner_->config.clock->monotonic().millis_since(start))});
}

void Library::record_received(const qor_library::incoming::Record& record) const {
  record_received_all(std::span<const qor_library::incoming::Record>(&record, 1));
}

// Returns nothing to the caller: failures go to note_failure. It may run reconcile_list, which
// takes the list lock and then the writer, so calling it with the writer held would break the lock
// order.
void Library::record_received_all(std::span<const qor_library::incoming::Record> records) const {
  qor_library::incoming::ReceivedLog* list = inner_->received_list.get();
  if (!list) return;
  struct stat st {};
  // A folder, a link or nothing in the list's place: its records may be
  // lost, so the list is made whole before the new one goes in.
  if (::lstat(list->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // The pass is told to keep going to its end. If it fails, the failure is noted and the new
    // records are still appended below.
    if (auto made = reconcile_list(std::nullopt, [] { return true; }); !made)
      list->note_failure(made.error());
  }
  if (auto appended = list->append(records); !appended) {
    list->note_failure(appended.error());
  }
}

// Both lists cover the phones that phones_sharing gives for this phone, not just the one asking.
Result<RecheckLists> Library::recheck_lists(const qor_record::ids::DeviceId& phone) const {
  const std::vector<qor_record::ids::DeviceId> sources = folders().phones_sharing(phone);
  RecheckLists lists;
  // While a mass change is paused, missing stays empty, so an empty list does not prove that no
  // photo is missing. The deleted list is filled either way.
  if (!mass_change_paused()) {
    auto missing = with_index([&](qor_library::index::Index& ix) {
      return ix.photos_with_status_from(qor_library::index::photo_status::kMissing, sources);
    });
    if (!missing) return std::unexpected(missing.error());
    lists.missing = std::move(*missing);
  }
  std::lock_guard list_lock(inner_->deleted_mu);
  lists.deleted = inner_->deleted_list.not_kept_for(sources);
  return lists;
}

}  // namespace qor_library::core
