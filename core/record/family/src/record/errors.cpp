/*
 * Turns hold reasons and append errors into fixed codes and readable text. The kind picks the
 * text, and for clock, build, check and storage errors the detail kept beside it supplies the
 * wording.
 */
#include <fmt/format.h>

#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/record/types.hpp"

namespace qor_record::record {

std::string_view to_string(HoldReason r) {
  switch (r) {
    case HoldReason::clock_ahead: return "clock_ahead";
    case HoldReason::newer_app: return "newer_app";
    case HoldReason::gap: return "gap";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return "gap";
}

std::string_view AppendError::code() const {
  switch (kind_) {
    case Kind::own_log_waits: return "own_log_waits";
    case Kind::phone_own_log_only: return "phone_own_log_only";
    case Kind::not_member: return "not_member";
    case Kind::no_entries: return "no_entries";
    case Kind::clock_error: return "clock_error";
    case Kind::build_failed: return "build_failed";
    case Kind::check_failed: return "check_failed";
    case Kind::log_full: return "log_full";
    case Kind::clock_skewed: return "clock_skewed";
    case Kind::storage_failed: return "storage_failed";
  }
  return "append_failed";
}

std::string AppendError::message() const {
  switch (kind_) {
    case Kind::own_log_waits: return "the own log waits for its lost entries";
    case Kind::phone_own_log_only: return "a phone writes only its own log";
    case Kind::not_member: return "this device is not a member of the family";
    case Kind::no_entries: return "no entries to write";
    // kind_ and detail_ must be set as a pair: std::get throws when the detail is of another type
    // than the kind expects.
    case Kind::clock_error: return std::get<hlc::HlcError>(detail_).message();
    case Kind::build_failed: return std::get<entry::BuildError>(detail_).message();
    case Kind::check_failed:
      return fmt::format("the new entry would fail check {}", std::get<entry::Check>(detail_));
    // The size is spelled out here, so a change to kLogCap has to be made in this text too.
    case Kind::log_full: return "the log would pass 64 MiB";
    case Kind::clock_skewed:
      return "this device's clock differs from a peer's by more than 24 hours, so it writes no "
             "entries";
    case Kind::storage_failed: return std::get<store::StorageError>(detail_).message();
  }
  return "the entries could not be written";
}

}  // namespace qor_record::record
