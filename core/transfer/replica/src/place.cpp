/*
 * Checks a received part and puts it where this device keeps such parts. place_received finishes
 * the transfer against a hash, then picks one destination by the viewer flag, the part kind and
 * the phone hook, in that order. The originals left over become library copies, and for a Mirror
 * the old version waits in the trash while the new one is stored. Trouble with the trash is logged
 * and does not stop the store; other errors go back to the caller.
 */
#include "qor/transfer/replica/place.hpp"

#include "qor/applog/event.hpp"

namespace qor_transfer::replica {

namespace {

using qor_library::core::StoreOutcome;

// Adapts a ComputerMirror to ReplacedTrash by reducing its errors to their message text. The bool
// passes through unchanged, and store_copy reads it as whether a file was really moved.
class MirrorTrash final : public ReplacedTrash {
 public:
  explicit MirrorTrash(ComputerMirror mirror) : mirror_(std::move(mirror)) {}
  std::expected<bool, std::string> trash_replaced(const ReplacePlan& plan) const override {
    auto r = mirror_.trash_replaced(plan);
    if (!r) return std::unexpected(r.error().message());
    return *r;
  }
  std::expected<bool, std::string> undo_trash_replaced(const ReplacePlan& plan) const override {
    auto r = mirror_.undo_trash_replaced(plan);
    if (!r) return std::unexpected(r.error().message());
    return *r;
  }

 private:
  ComputerMirror mirror_;
};

Outcome outcome_of(const StoreOutcome& o) {
  if (std::holds_alternative<StoreOutcome::RefusedDeleted>(o.value)) return Outcome::Declined;
  return std::get<StoreOutcome::Stored>(o.value).already_here ? Outcome::AlreadyHere
                                                              : Outcome::Stored;
}

// A part this pass does not keep: the part file, then its sidecar.
std::expected<Placed, IndexError> drop_part(const Library& library,
                                            const qor_library::incoming::Finished& f) {
  const auto files = library.safe_fs();
  // If the part cannot be removed, its sidecar stays too. With both gone the outcome is Failed,
  // not an error, so count adds it to failed and the pass does not end complete.
  if (auto r = files.remove_file(f.part_path); !r) return std::unexpected(r.error());
  if (auto r = files.remove_file(f.meta_path); !r) return std::unexpected(r.error());
  return Placed{Outcome::Failed, false};
}

// A library copy, with a Mirror's old version of the photo in its trash
// while the new one is stored, and back when it was not kept.
std::expected<Placed, IndexError> store_copy(PlaceInputs& in,
                                             qor_library::incoming::Finished finished) {
  bool moved = false;
  if (in.mirror && in.plan) {
    auto t = in.mirror->trash_replaced(*in.plan);
    if (t) {
      // False means there was nothing to move, and then no undo is tried below.
      moved = *t;
    } else {
      qor_applog::warn(kTarget,
                       "an old version could not be put into the trash; the new file is stored "
                       "next to it",
                       {qor_applog::text("error", t.error())});
    }
  }
  auto stored = in.library.store_replica(std::move(finished), in.item);
  bool replaced = false;
  if (moved) {
    // AlreadyHere leaves the old version in the trash just as Stored does; a store error or
    // Declined leads to the undo.
    if (stored && outcome_of(*stored) != Outcome::Declined) {
      replaced = true;
    } else {
      auto back = in.mirror->undo_trash_replaced(*in.plan);
      if (!back) {
        qor_applog::warn(kTarget, "an old version put into the trash could not be put back",
                         {qor_applog::text("error", back.error())});
        // The old version is out of its place, so this is true even though the new file was not
        // kept.
        replaced = true;
      } else if (!*back) {
        qor_applog::warn(kTarget,
                         "an old version put into the trash could not be found there to put back");
        replaced = true;
      }
    }
  }
  // Returned only after the undo, so a failed store also tries to bring the old version back.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return Placed{outcome_of(*stored), replaced};
}

}  // namespace

std::shared_ptr<const ReplacedTrash> mirror_trash(ComputerMirror mirror) {
  return std::make_shared<MirrorTrash>(std::move(mirror));
}

std::expected<Placed, IndexError> place_received(PlaceInputs in) {
  if (!in.transfer) return std::unexpected(IndexError(IndexError::Invalid{"no part to place"}));
  const bool original = in.kind == part_kind::original;
  // Only an original is compared with the listed hash; another part is finished against the hash
  // of its own received bytes. That hash must be read before the transfer is moved from.
  const Hash32 expected = original ? in.item.hash : in.transfer->hash_so_far();
  auto checked = std::move(*in.transfer).finish(in.library.safe_fs(), expected);
  in.transfer.reset();
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto finished = std::move(*checked);

  // This branch returns on all its paths, so a viewer never reaches the trash, the hook or the
  // plain store below. An original without a kept entry is dropped.
  if (in.viewer) {
    if (original && in.kept) {
      auto placed = in.library.place_kept(std::move(finished), *in.kept);
      if (!placed) return std::unexpected(std::move(placed.error()));
      return Placed{*placed == 0 ? Outcome::AlreadyHere : Outcome::Stored, false};
    }
    if (in.kind == part_kind::small_preview) {
      auto r = in.library.store_transferred_preview(std::move(finished), in.hash, 320);
      if (!r) return std::unexpected(std::move(r.error()));
      return Placed{Outcome::Stored, false};
    }
    return drop_part(in.library, finished);
  }
  if (!original) {
    auto r = in.library.store_phone_preview(std::move(finished), in.hash);
    if (!r) return std::unexpected(std::move(r.error()));
    return Placed{Outcome::Stored, false};
  }
  // A set hook takes precedence over a Mirror: no old version is put into the trash on this path.
  if (in.phone_hook) {
    auto carried = as_phones_photo(std::move(finished), in.item, in.phone_hook);
    auto r = in.library.store(std::move(carried));
    if (!r) return std::unexpected(std::move(r.error()));
    return Placed{outcome_of(*r), false};
  }
  return store_copy(in, std::move(finished));
}

}  // namespace qor_transfer::replica
