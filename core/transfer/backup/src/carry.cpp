#include "qor/transfer/backup/carry.hpp"

namespace qor_transfer::backup {

CarryFolder::Result<qor_index::library::Decision> LibraryCarry::decide_carry(
    const qor_index::library::Offer& offer) const {
  return library_.decide_carry(offer);
}

CarryFolder::Result<CarryFolder::Placed> LibraryCarry::carry_place(
    qor_index::incoming::Finished finished) const {
  auto placed = library_.carry_place(std::move(finished));
  if (!placed) return std::unexpected(std::move(placed.error()));
  return Placed{placed->hash, placed->already_carried};
}

}  // namespace qor_transfer::backup
