// Reading the record folder once when the family opens: leftover temporary
// files go, torn tails are cut, damaged logs are copied to bad/ and
// rewritten with their readable part, logs a newer version wrote are left
// alone (and not written to until the folder is read again), and
// everything readable is handed to the record.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/logfile.hpp"
#include "qor/record/formats/logfile/big_endian.hpp"

namespace qor_record::store {

// Carries out one opening of the folder. Each step reads files and adds to loaded_, the result
// handed to the record, or to storage_, whose stale_ set goes on refusing writes after the
// opening. The first error that a step returns ends the run, while damage that can be worked
// around is noted in loaded_.problems. run() moves both members out, so an object serves for one
// run.
class DirOpener {
 public:
  DirOpener(const std::string& folder, const FamilyId& family, const DeviceId& me,
            const qor_clock::Clock& clock, const SafeFs& fs)
      : family_(family), me_(me), clock_(clock), storage_(new DirStorage(folder, fs)) {}

  Stored<OpenedDir> run() {
    if (auto r = create_folder(fs(), folder()); !r) return std::unexpected(r.error());
    const std::string forks = join(folder(), "forks");
    const std::string membership = join(folder(), "membership");
    for (const auto& f : {folder(), forks, membership}) {
      if (auto r = remove_temporaries(f); !r) return std::unexpected(r.error());
    }
    // Half-finished appends must be settled before the logs are read: whole frames of a cut-short
    // append would otherwise be taken as good entries.
    if (auto r = settle_appends(); !r) return std::unexpected(r.error());
    if (auto r = read_author_logs(); !r) return std::unexpected(r.error());
    if (auto r = read_own_lost(); !r) return std::unexpected(r.error());
    // Forks come before membership because torn tags found in either folder decide which .tagsdone
    // marks read_membership keeps.
    if (is_folder(forks)) {
      if (auto r = read_forks(forks); !r) return std::unexpected(r.error());
    }
    if (is_folder(membership)) {
      if (auto r = read_membership(membership); !r) return std::unexpected(r.error());
    }
    return OpenedDir{std::move(storage_), std::move(loaded_)};
  }

 private:
  const SafeFs& fs() const { return storage_->fs_; }
  const std::string& folder() const { return storage_->folder_; }

  void own_lost(const DeviceId& device, std::uint64_t from_seq) {
    // Only this device's own log matters here; the number is the first seq that could not be read
    // back from it.
    if (device == me_) loaded_.own_lost_from = from_seq;
  }

  void problem(const ListedFile& f, LoadProblem::Kind kind, std::optional<DeviceId> device) {
    loaded_.problems.push_back(LoadProblem{f.name, std::move(kind), device});
  }

  Stored<void> remove_temporaries(const std::string& f) {
    if (!is_folder(f)) return {};
    auto files = list_files(f, ".tmp");
    if (!files) return std::unexpected(files.error());
    for (const auto& file : *files) {
      // A temporary file that cannot be removed does not stop the opening; it is left in place
      // without a report.
      if (remove_file(fs(), file.path)) problem(file, LoadProblem::TempRemoved{}, std::nullopt);
    }
    return {};
  }

  // An append of several entries that a crash cut short is taken back
  // whole: the log keeps all of it or none.
  Stored<void> settle_appends() {
    auto marks = list_files(folder(), kAppendMarkEnding);
    if (!marks) return std::unexpected(marks.error());
    for (const auto& file : *marks) {
      std::string_view stem = file.name;
      stem.remove_suffix(kAppendMarkEnding.size());
      auto device = DeviceId::from_str(stem);
      auto bytes = read_file(file.path);
      if (!bytes) return std::unexpected(bytes.error());
      auto mark = AppendMark::decode(*bytes);
      // A mark whose name or content does not read says nothing usable about a log, so it is just
      // removed below.
      if (device && mark) {
        const std::string log = join(folder(), device->text() + ".log");
        if (auto r = settle_append(*device, log, *mark); !r) return r;
      }
      // The mark goes only after the log is settled. If a crash comes in between, the next open
      // finds the mark again and repeats the work, which does nothing on a log already cut.
      if (auto r = remove_file(fs(), file.path); !r) return r;
    }
    return {};
  }

  Stored<void> settle_append(const DeviceId& device, const std::string& log,
                             const AppendMark& mark) {
    if (!exists(log)) return {};
    auto bytes = read_file(log);
    if (!bytes) return std::unexpected(bytes.error());
    const std::uint64_t size = bytes->size();
    // Nothing of the append reached the log, so there is nothing to take back.
    if (size <= mark.old_len) return {};
    // The append is whole when the log reaches new_len and the added bytes have the marked hash.
    // The length test must come first to keep the span inside the file, and decode has already
    // refused a new_len below old_len.
    if (size >= mark.new_len && crypto::blake3_256(std::span<const std::uint8_t>(*bytes).subspan(
                                    mark.old_len, mark.new_len - mark.old_len)) == mark.added) {
      return {};
    }
    // With old_len 1000, new_len 1300 and a log of 1200 bytes, the log goes back to 1000 and a cut
    // of 200 is reported.
    if (auto r = cut_tail(log, mark.old_len); !r) return r;
    problem(ListedFile{log, device.text() + ".log"}, LoadProblem::TailCut{size - mark.old_len},
            device);
    return {};
  }

  Stored<void> read_own_lost() {
    const std::string path = join(folder(), kOwnLostFile);
    if (!exists(path)) return {};
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // A note of the wrong size, or with a lost_from_seq of 0, decodes to nothing and does not fail
    // the opening.
    loaded_.own_lost_note = decode_own_lost(*bytes);
    return {};
  }

  Stored<void> read_author_logs() {
    auto files = list_files(folder(), ".log");
    if (!files) return std::unexpected(files.error());
    for (const auto& file : *files) {
      std::string_view stem = file.name;
      while (stem.ends_with(".log")) stem.remove_suffix(4);
      auto device = DeviceId::from_str(stem);
      // A log whose name is not a device id is left where it is, without a report.
      if (!device) continue;
      if (auto r = read_author_log(file, *device); !r) return r;
    }
    return {};
  }

  Stored<void> read_author_log(const ListedFile& file, const DeviceId& device) {
    auto bytes = read_file(file.path);
    if (!bytes) return std::unexpected(bytes.error());
    auto scanned = logfile::scan(*bytes, family_, device, false);
    if (!scanned) {
      const auto& refusal = scanned.error();
      using RK = logfile::HeaderRefusal::Kind;
      // With these two refusals the file stays untouched. The stale mark makes append and replace
      // refuse this author, so nothing is written over content that was not understood.
      if (refusal.kind() == RK::unknown_version || refusal.kind() == RK::bad_start) {
        storage_->stale_.insert(device);
        own_lost(device, 1);
        problem(file, LoadProblem::KeptUnread{refusal}, device);
        return {};
      }
      // After any other header refusal the file leaves its place, and a later append can start a
      // new log there, provided its first entry has seq 1.
      auto moved = DirStorage::move_to_bad(fs(), folder(), file.path, file.name, clock_);
      if (!moved) return std::unexpected(moved.error());
      own_lost(device, 1);
      problem(file, LoadProblem::MovedAway{refusal, *moved}, device);
      return {};
    }

    auto& log = *scanned;
    switch (log.end) {
      case logfile::ScanEnd::clean: break;
      case logfile::ScanEnd::torn_tail:
        // The cut goes back to the end of the last good frame, so that later appends do not land
        // behind a torn one.
        if (auto r = cut_tail(file.path, log.good_len); !r) return r;
        problem(file, LoadProblem::TailCut{log.tail_len}, device);
        break;
      case logfile::ScanEnd::newer_entry:
        // The entries before the newer one are still used. The rest stays in the file and is also
        // handed on as unread frames, and the author's log takes no writes through this storage.
        storage_->stale_.insert(device);
        own_lost(device, log.next_seq);
        keep_unread(device, *bytes, log.good_len, log.next_seq);
        problem(file, LoadProblem::NewerEntries{log.next_seq}, device);
        break;
      case logfile::ScanEnd::bad_frame:
      case logfile::ScanEnd::bad_entry: {
        auto target = DirStorage::bad_target(fs(), folder(), file.name, clock_);
        if (!target) return std::unexpected(target.error());
        // The full copy is written to bad/ before the log is replaced, so a failure between the
        // two writes leaves the original in place.
        if (auto r = write_new_file(fs(), target->first, *bytes, false); !r) return r;
        const auto good = std::span<const std::uint8_t>(*bytes).first(log.good_len);
        if (auto r = write_new_file(fs(), file.path, good, true); !r) return r;
        own_lost(device, log.next_seq);
        problem(file, LoadProblem::SetAside{log.next_seq, target->second}, device);
        break;
      }
    }
    // A log with a header but no readable entries gets no place in chains.
    if (!log.entries.empty()) loaded_.chains[device] = std::move(log.entries);
    return {};
  }

  Stored<void> cut_tail(const std::string& path, std::uint64_t length) {
    if (auto r = fs().cut(path, length); !r) {
      // The failure is worded by the step that failed: "open" if the file could not be opened,
      // otherwise "cut".
      const auto* io = r.error().get_if<qor_files::error::IndexError::Io>();
      return std::unexpected(
          fs_failure(io != nullptr && io->op == "open" ? "open" : "cut", r.error()));
    }
    return {};
  }

  // The frames from the first one a newer version wrote, as long as they
  // are whole, with the best seq that can be told for each.
  void keep_unread(const DeviceId& device, std::span<const std::uint8_t> bytes, std::uint64_t pos,
                   std::uint64_t first_seq) {
    // Counts the frames passed, for the fallback seq: with first_seq 7 the third frame is taken as
    // 9, unless it names its own. The sum stops at the largest value instead of wrapping.
    std::uint64_t k = 0;
    while (bytes.size() - pos >= logfile::kFrameLengthSize) {
      const std::uint64_t len = logfile::get_be(bytes.data() + pos, logfile::kFrameLengthSize);
      // A zero length, or one reaching past the end, stops the walk. Comparing with the bytes
      // left, not adding to pos, keeps a huge length from overflowing.
      if (len == 0 || len > bytes.size() - pos - logfile::kFrameLengthSize) break;
      const auto frame = bytes.subspan(pos + logfile::kFrameLengthSize, len);
      std::uint64_t seq = first_seq > std::numeric_limits<std::uint64_t>::max() - k
                              ? std::numeric_limits<std::uint64_t>::max()
                              : first_seq + k;
      if (auto e = entry::Entry::decode(frame)) {
        seq = e->seq();
      } else if (e.error().kind() == entry::DecodeError::Kind::newer_version && e.error().seq()) {
        seq = *e.error().seq();
      }
      // The frame is copied because the span looks into the caller's file buffer, which ends with
      // read_author_log.
      loaded_.unread.push_back(UnreadFrame{device, seq, {frame.begin(), frame.end()}});
      pos += logfile::kFrameLengthSize + len;
      ++k;
    }
  }

  // The device named before the first hyphen of a file name.
  static std::optional<DeviceId> device_of(std::string_view name) {
    // With no hyphen the whole name is tried, ending included.
    auto d = DeviceId::from_str(name.substr(0, name.find('-')));
    if (!d) return std::nullopt;
    return *d;
  }

  Stored<void> read_forks(const std::string& forks) {
    auto logs = list_files(forks, ".log");
    if (!logs) return std::unexpected(logs.error());
    for (const auto& file : *logs) {
      auto device = device_of(file.name);
      if (!device) continue;
      auto bytes = read_file(file.path);
      if (!bytes) return std::unexpected(bytes.error());
      auto scanned = logfile::scan(*bytes, family_, *device, true);
      // A fork log that cannot be scanned is passed over and left on disk, unlike an author's log,
      // which is reported or moved.
      if (!scanned || scanned->entries.empty()) continue;
      record::LostBranch branch;
      branch.author = *device;
      branch.first_seq = scanned->header.first_seq;
      // A branch starting at seq 1 has no predecessor; put_branch fills the field with a default
      // Hash32 then, which must not be read back as a real one.
      if (branch.first_seq >= 2) branch.prev = scanned->header.prev;
      branch.entries = std::move(scanned->entries);
      loaded_.branches.push_back(std::move(branch));
    }

    auto entries = list_files(forks, ".entry");
    if (!entries) return std::unexpected(entries.error());
    for (const auto& file : *entries) {
      auto bytes = read_file(file.path);
      if (!bytes) return std::unexpected(bytes.error());
      auto e = entry::Entry::decode(*bytes);
      // Entries that do not decode or belong to another family are skipped and stay in the folder.
      if (!e || e->family() != family_) continue;
      loaded_.set_aside_singles.push_back(*std::move(e));
    }

    return read_tags(forks, loaded_.set_aside_tags);
  }

  Stored<void> read_tags(const std::string& f, std::vector<std::pair<DeviceId, Tag>>& into) {
    auto tags = list_files(f, ".tag");
    if (!tags) return std::unexpected(tags.error());
    for (const auto& file : *tags) {
      auto bytes = read_file(file.path);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto tag = read_tag_file(*bytes)) {
        into.push_back(*tag);
        continue;
      }
      // A torn tag file: set it aside, and do not trust the device's mark
      // that its tags were checked.
      (void)DirStorage::move_to_bad(fs(), folder(), file.path, file.name, clock_);
      // The content did not read, so the device can only be told from the file name.
      if (auto device = device_of(file.name)) torn_tags_.insert(*device);
    }
    return {};
  }

  Stored<void> read_membership(const std::string& membership) {
    auto entries = list_files(membership, ".entry");
    if (!entries) return std::unexpected(entries.error());
    for (const auto& file : *entries) {
      auto bytes = read_file(file.path);
      if (!bytes) return std::unexpected(bytes.error());
      auto e = entry::Entry::decode(*bytes);
      // An entry counts when it decodes, names this family and has a valid signature; others are
      // skipped without a report.
      if (!e || e->family() != family_ || !e->signature_valid()) continue;
      loaded_.singles.push_back(*std::move(e));
    }

    // This must run before the marks below are judged, since it adds to torn_tags_.
    if (auto r = read_tags(membership, loaded_.tags); !r) return r;

    auto marks = list_files(membership, ".tagsdone");
    if (!marks) return std::unexpected(marks.error());
    for (const auto& file : *marks) {
      // The 9 is the length of ".tagsdone"; what remains must be a whole device id, as
      // put_tags_checked writes it.
      auto device = DeviceId::from_str(std::string_view(file.name).substr(0, file.name.size() - 9));
      if (!device) continue;
      bool keep = false;
      if (!torn_tags_.contains(*device)) {
        auto bytes = read_file(file.path);
        if (!bytes) return std::unexpected(bytes.error());
        // The mark holds exactly one byte, '1', when it was written whole.
        keep = bytes->size() == 1 && (*bytes)[0] == '1';
      }
      if (keep) {
        loaded_.tags_checked.push_back(*device);
      } else if (auto r = remove_file(fs(), file.path); !r) {
        return r;
      }
    }
    return {};
  }

  FamilyId family_;
  DeviceId me_;
  const qor_clock::Clock& clock_;
  std::unique_ptr<DirStorage> storage_;
  LoadedLogs loaded_;
  // Devices with a tag file that did not read, from forks and membership together.
  std::set<DeviceId> torn_tags_;
};

Stored<OpenedDir> DirStorage::open(const std::string& folder, const FamilyId& family,
                                   const DeviceId& me, const qor_clock::Clock& clock,
                                   const SafeFs& fs) {
  // The opener lives for this one call, and the storage and the loaded logs leave it in the
  // result.
  return DirOpener(folder, family, me, clock, fs).run();
}

}  // namespace qor_record::store
