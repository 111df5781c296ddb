/*
 * Forwards the carry calls of the `CarryFolder` interface to the library, handing its errors on.
 */
#include "qor/transfer/backup/carry.hpp"

namespace qor_transfer::backup {

CarryFolder::Result<qor_library::core::Decision> LibraryCarry::decide_carry(
    const qor_library::core::Offer& offer) const {
  return library_.decide_carry(offer);
}

CarryFolder::Result<CarryFolder::Placed> LibraryCarry::carry_place(
    qor_library::incoming::Finished finished) const {
  auto placed = library_.carry_place(std::move(finished));
  if (!placed) return std::unexpected(std::move(placed.error()));
  // The library's `already_carried` becomes `already_there`, which `place` copies into the stored
  // notice.
  return Placed{placed->hash, placed->already_carried};
}

}  // namespace qor_transfer::backup
