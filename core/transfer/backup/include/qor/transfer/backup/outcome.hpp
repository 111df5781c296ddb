#pragma once
// What became of one received file, and what the phone is told about it.

#include <cstdint>
#include <string>
#include <variant>

#include "qor/net/codes/error_code.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::backup {

using qor_net::codes::ErrorCode;
using qor_record::ids::Hash32;

struct FileOutcome {
  // Placed in the library (or the carry folder): a stored notice.
  struct Stored {
    std::string item_id;
    std::uint64_t part = 0;
    Hash32 hash;
    std::uint64_t bytes = 0;
    // The library or carry folder held the file already.
    bool already_there = false;
    bool operator==(const Stored&) const = default;
  };
  // Nothing to tell the phone.
  struct Quiet {
    bool operator==(const Quiet&) const = default;
  };
  // A file refused notice with its retry advice.
  struct Refused {
    ErrorCode code = ErrorCode::io_error;
    std::string item_id;
    std::uint64_t part = 0;
    std::uint64_t retry = 0;
    bool operator==(const Refused&) const = default;
  };
  std::variant<Stored, Quiet, Refused> value;
  bool operator==(const FileOutcome&) const = default;
};

}  // namespace qor_transfer::backup
