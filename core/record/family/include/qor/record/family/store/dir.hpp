#pragma once
// The record folder ("log" in the library's hidden folder) as the record's
// storage:
//
//   DEVICE.log                      author log
//   DEVICE.appending                an append of several entries under way
//   own.lost                        own entries no longer held, peers' reports
//   forks/DEVICE-SEQ-HASH8.log      lost branch
//   forks/DEVICE-SEQ-HASH8.entry    set-aside membership single
//   forks/DEVICE-SEQ-HASH8.tag      set-aside tag
//   membership/DEVICE-SEQ.entry     membership single
//   membership/DEVICE-SEQ-HASH8.tag tag
//   membership/DEVICE.tagsdone      "1": the device's tags were checked
//   bad/NAME.MS[.N]                 a file set aside when the folder was read
//   *.tmp                           a write in progress
//
// `open` reads the whole folder once, repairs what a crash can leave (torn
// tails, temporary files), sets damaged files aside in bad/ and hands
// everything to the record. Afterwards the storage only writes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/record/family/store/files.hpp"
#include "qor/record/family/store/storage.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::store {

// What opening the folder repaired, set aside or could not read.
struct LoadProblem {
  // A torn tail of this many bytes was cut off an author log.
  struct TailCut {
    std::uint64_t cut_bytes = 0;
    bool operator==(const TailCut&) const = default;
  };
  // An author log stopped at damage: the file was copied to `set_aside_as`
  // ("bad/NAME.MS") and rewritten with its readable part.
  struct SetAside {
    std::uint64_t from_seq = 0;  // the first seq not kept
    std::string set_aside_as;
    bool operator==(const SetAside&) const = default;
  };
  // An author log's header was unusable; the file was moved to bad/.
  struct MovedAway {
    logfile::HeaderRefusal refusal;
    std::string set_aside_as;
    bool operator==(const MovedAway& o) const {
      return refusal.kind() == o.refusal.kind() && refusal.version() == o.refusal.version() &&
             set_aside_as == o.set_aside_as;
    }
  };
  // A newer version's log (or a start this version does not accept) was
  // left in place, unread.
  struct KeptUnread {
    logfile::HeaderRefusal refusal;
    bool operator==(const KeptUnread& o) const {
      return refusal.kind() == o.refusal.kind() && refusal.version() == o.refusal.version();
    }
  };
  // Entries of a newer format version from this seq on were kept unread.
  struct NewerEntries {
    std::uint64_t from_seq = 0;
    bool operator==(const NewerEntries&) const = default;
  };
  // A leftover temporary file was removed.
  struct TempRemoved {
    bool operator==(const TempRemoved&) const = default;
  };
  using Kind = std::variant<TailCut, SetAside, MovedAway, KeptUnread, NewerEntries, TempRemoved>;

  std::string file;
  Kind kind;
  std::optional<DeviceId> device;  // absent for temporary files

  bool operator==(const LoadProblem&) const = default;
};

struct UnreadFrame {
  DeviceId author{};
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const UnreadFrame&) const = default;
};

// Everything `DirStorage::open` read; each list in the order its files were
// read (name order).
struct LoadedLogs {
  // The own log's first seq that was not read; 1 when the whole file was
  // set aside or left unread. Absent when the own log was read whole.
  std::optional<std::uint64_t> own_lost_from;
  std::vector<record::LostBranch> branches;
  std::vector<entry::Entry> singles;            // family and signature checked
  std::vector<entry::Entry> set_aside_singles;  // family checked
  std::vector<std::pair<DeviceId, Tag>> tags;
  std::vector<std::pair<DeviceId, Tag>> set_aside_tags;
  std::vector<DeviceId> tags_checked;
  std::vector<LoadProblem> problems;
  std::vector<UnreadFrame> unread;                       // frames a newer version wrote
  std::map<DeviceId, std::vector<entry::Entry>> chains;  // authors with a readable entry
  std::optional<OwnLostNote> own_lost_note;              // as last kept
};

// own.lost: the loss (first seq not held, highest seq a peer holds, since
// when; 8 bytes each, big-endian), then per peer its 32-byte device and
// the seq it reported (8 bytes). None for bytes of another shape.
std::vector<std::uint8_t> encode_own_lost(const OwnLostNote& note);
std::optional<OwnLostNote> decode_own_lost(std::span<const std::uint8_t> bytes);

// What an append of several entries is about to add to an author log: the
// log's length before and after, and the hash of the bytes in between.
// Written before the append and removed after it; the open that finds one
// keeps the append only when all of it reached the disk.
struct AppendMark {
  static constexpr std::size_t kSize = 48;
  std::uint64_t old_len = 0;
  std::uint64_t new_len = 0;
  ids::Hash32 added{};

  std::vector<std::uint8_t> encode() const;
  static std::optional<AppendMark> decode(std::span<const std::uint8_t> bytes);
};

inline constexpr std::string_view kAppendMarkEnding = ".appending";
inline constexpr std::string_view kOwnLostFile = "own.lost";

class DirStorage;

struct OpenedDir {
  std::unique_ptr<DirStorage> storage;
  LoadedLogs loaded;
};

class DirStorage final : public LogStorage {
 public:
  // Reads the record folder (creating it when missing) for this family and
  // device. `clock` names the files set aside in bad/; every change goes
  // through `fs`. A failure here ends the open; what was repaired before it
  // stays repaired.
  static Stored<OpenedDir> open(const std::string& folder, const FamilyId& family,
                                const DeviceId& me, const qor_clock::Clock& clock,
                                const SafeFs& fs = default_safe_fs());

  const std::string& folder() const { return folder_; }
  // Authors whose log may not be written until the folder is read again.
  const std::set<DeviceId>& stale() const { return stale_; }

  Done append(const FamilyId& family, const DeviceId& author,
              std::span<const entry::Entry> entries) override;
  Done replace(const FamilyId& family, const DeviceId& author,
               std::span<const entry::Entry> entries) override;
  Done put_branch(const FamilyId& family, const record::LostBranch& branch) override;
  Done put_single(const FamilyId& family, const entry::Entry& e) override;
  Done drop_single(const FamilyId& family, const entry::Entry& e) override;
  Done set_aside_single(const FamilyId& family, const entry::Entry& e) override;
  Done put_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) override;
  Done put_tags_checked(const FamilyId& family, const DeviceId& device) override;
  Done set_aside_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) override;
  Done put_own_lost(const FamilyId& family, const std::optional<OwnLostNote>& note) override;

  // A free name for `name` in bad/: NAME.MS, else NAME.MS.2, NAME.MS.3 ...;
  // the path and its text "bad/CHOSEN".
  static Stored<std::pair<std::string, std::string>> bad_target(const SafeFs& fs,
                                                                const std::string& folder,
                                                                const std::string& name,
                                                                const qor_clock::Clock& clock);
  // Moves the file to bad/; its set-aside text.
  static Stored<std::string> move_to_bad(const SafeFs& fs, const std::string& folder,
                                         const std::string& path, const std::string& name,
                                         const qor_clock::Clock& clock);

 private:
  DirStorage(std::string folder, SafeFs fs) : folder_(std::move(folder)), fs_(std::move(fs)) {}

  std::string log_path(const DeviceId& author) const;
  std::string mark_path(const DeviceId& author) const;
  Done refuse_stale(const DeviceId& author) const;
  Done drop_single_file(const entry::Entry& e);

  std::string folder_;
  SafeFs fs_;
  std::set<DeviceId> stale_;

  friend class DirOpener;
};

}  // namespace qor_record::store
