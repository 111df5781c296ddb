#pragma once
// The carry folder, as a carry session uses it: a computer that carries a
// family's photos while travelling answers offers and places files there
// instead of in its library. The library's own carry folder is not built
// yet; sessions reach it through this interface.

#include <cstdint>
#include <expected>

#include "qor/index/error.hpp"
#include "qor/index/incoming/incoming.hpp"
#include "qor/index/library/store.hpp"
#include "qor/log/ids.hpp"

namespace qor_transfer::computer {

class CarryFolder {
 public:
  template <class T>
  using Result = std::expected<T, qor_index::error::IndexError>;

  // Whether the folder held the file already.
  struct Placed {
    qor_log::ids::Hash32 hash;
    bool already_there = false;
  };

  virtual ~CarryFolder() = default;
  // The answer to one offer of a carry session.
  virtual Result<qor_index::library::Decision> decide_carry(
      const qor_index::library::Offer& offer) const = 0;
  // Places a checked part; disk_full and carry_closed errors are told to
  // the phone as such.
  virtual Result<Placed> carry_place(qor_index::incoming::Finished finished) const = 0;
};

}  // namespace qor_transfer::computer
