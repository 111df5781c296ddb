#pragma once
// The last step of a received replica file: the complete part file is
// checked (its size, and an original's hash) and placed where this pass
// wants it: a Viewer's kept copies or small preview, a photo carried from a
// family phone, a phone-made large preview, or a library copy, with a
// Mirror's older version of the photo moved to the Mirror's trash and put
// back when the new file is not kept. Runs on the blocking pool.
//
//   auto placed = place_received(std::move(inputs));   // (Outcome, replaced)

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qor/library/core/library.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/replica/utils.hpp"

namespace qor_transfer::replica {

using qor_library::core::Library;
using qor_library::core::viewer::KeptWant;
using qor_library::incoming::Transfer;
using qor_roles::computer_plan::changes::ComputerMirror;
using qor_roles::computer_plan::changes::ReplacePlan;

// What became of one received file part.
enum class Outcome : std::uint8_t {
  Stored = 0,       // a new copy was placed
  AlreadyHere = 1,  // the library had it already
  Declined = 2,     // the photo was deleted on this computer
  Failed = 3,
  DiskFull = 4,  // refused or stopped for want of disk space
};

// A Mirror's trash of replaced versions, as placing uses it. Errors come
// as their texts.
class ReplacedTrash {
 public:
  virtual ~ReplacedTrash() = default;
  // True when the old version went into the trash; false when nothing was
  // moved.
  virtual std::expected<bool, std::string> trash_replaced(const ReplacePlan& plan) const = 0;
  // True when the old version came back.
  virtual std::expected<bool, std::string> undo_trash_replaced(const ReplacePlan& plan) const = 0;
};

// The Mirror computer's own trash.
std::shared_ptr<const ReplacedTrash> mirror_trash(ComputerMirror mirror);

struct PlaceInputs {
  ReplicaItem item;
  // The part lock, released when placing ends.
  std::optional<backup::TransferGuard> guard;
  std::optional<KeptWant> kept;
  // For originals on a Mirror computer.
  std::shared_ptr<const ReplacedTrash> mirror;
  std::optional<ReplacePlan> plan;
  std::unique_ptr<Transfer> transfer;
  Library library;
  std::uint64_t kind = part_kind::original;
  Hash32 hash;
  PhoneHook phone_hook;
  bool viewer = false;
};

struct Placed {
  Outcome outcome = Outcome::Failed;
  // An older version went into the Mirror's trash and stays there.
  bool replaced = false;
  bool operator==(const Placed&) const = default;
};

// Checks and places the part; an error of the check or of the library
// ends it (a size or hash mismatch has removed the part file then).
std::expected<Placed, IndexError> place_received(PlaceInputs in);

}  // namespace qor_transfer::replica
