#pragma once
// The carry folder, as a carry session uses it: a computer that carries a
// family's photos while travelling answers offers and places files there
// instead of in its library. Sessions reach the folder through this
// interface; `LibraryCarry` is the library's own carry folder.

#include <cstdint>
#include <expected>
#include <utility>

#include "qor/files/error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/core/store.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::backup {

class CarryFolder {
 public:
  template <class T>
  using Result = std::expected<T, qor_files::error::IndexError>;

  // Whether the folder held the file already.
  struct Placed {
    qor_record::ids::Hash32 hash;
    bool already_there = false;
  };

  virtual ~CarryFolder() = default;
  // The answer to one offer of a carry session.
  virtual Result<qor_library::core::Decision> decide_carry(
      const qor_library::core::Offer& offer) const = 0;
  // Places a checked part; disk_full and carry_closed errors are told to
  // the phone as such.
  virtual Result<Placed> carry_place(qor_library::incoming::Finished finished) const = 0;
};

// The carry folder of an open library (`Library::decide_carry`,
// `Library::carry_place`). The library's errors pass unchanged: its full
// disk is "disk_full" and its closed intake "carry_closed", as the phone
// is to be told.
class LibraryCarry final : public CarryFolder {
 public:
  explicit LibraryCarry(qor_library::core::Library library) : library_(std::move(library)) {}

  Result<qor_library::core::Decision> decide_carry(
      const qor_library::core::Offer& offer) const override;
  Result<Placed> carry_place(qor_library::incoming::Finished finished) const override;

 private:
  qor_library::core::Library library_;
};

}  // namespace qor_transfer::backup
