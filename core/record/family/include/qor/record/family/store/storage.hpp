#pragma once
// Where the family record keeps what must outlive the process. The record
// holds everything in memory and hands each change to its storage as it
// happens, before memory changes; it never reads back through this
// interface (the record folder is read once, by `DirStorage::open`).
//
// Every implementation guarantees: an operation that returns without error
// lasts; one that fails leaves what was kept before readable as it was (no
// half-written log or file takes the place of a good one); operations take
// effect in call order. Entries are not checked here: sequence numbers,
// links and signatures are the record's business.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>

#include "qor/record/family/record/lost_branch.hpp"
#include "qor/record/family/record/types.hpp"
#include "qor/record/family/store/error.hpp"
#include "qor/record/family/store/tag.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::store {

using ids::DeviceId;
using ids::FamilyId;

using Done = std::expected<void, StorageError>;

// Own entries this device wrote but no longer holds, and how far each peer
// said it holds them: kept so that a restart neither forgets the loss (and
// writes over entries peers still hold) nor asks every peer again.
struct OwnLostNote {
  record::OwnLost lost;
  std::map<DeviceId, std::uint64_t> reports;

  bool operator==(const OwnLostNote&) const = default;
};

class LogStorage {
 public:
  virtual ~LogStorage() = default;

  // Adds the entries at the end of the author's log, starting the log (a
  // header for this family and author, first seq 1) when there is none.
  virtual Done append(const FamilyId& family, const DeviceId& author,
                      std::span<const entry::Entry> entries) = 0;
  // The author's log becomes exactly a header and these entries.
  virtual Done replace(const FamilyId& family, const DeviceId& author,
                       std::span<const entry::Entry> entries) = 0;
  // Stores the branch under its branch file name, replacing an earlier one.
  virtual Done put_branch(const FamilyId& family, const record::LostBranch& branch) = 0;
  // Stores the entry as the single of (author, seq), replacing what was there.
  virtual Done put_single(const FamilyId& family, const entry::Entry& e) = 0;
  // Removes the single of (author, seq) only when it holds these bytes.
  virtual Done drop_single(const FamilyId& family, const entry::Entry& e) = 0;
  // Keeps the entry among the set-aside singles and drops it as a single.
  virtual Done set_aside_single(const FamilyId& family, const entry::Entry& e) = 0;
  virtual Done put_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) = 0;
  virtual Done put_tags_checked(const FamilyId& family, const DeviceId& device) = 0;
  // Keeps the tag among the set-aside tags and removes it from the tags.
  virtual Done set_aside_tag(const FamilyId& family, const DeviceId& device, const Tag& tag) = 0;
  // Keeps the note, or forgets it (none). A storage that does not outlive
  // the process keeps nothing.
  virtual Done put_own_lost(const FamilyId& family, const std::optional<OwnLostNote>& note) {
    (void)family;
    (void)note;
    return {};
  }
};

}  // namespace qor_record::store
