/*
 * Maps the drive engine's errors to API errors. Conflicts with the present state, refusals of the
 * disk itself and lack of room each get their own status, with a short `reason` or sizes in the
 * details for the page to act on; what the user cannot act on becomes an internal error with the
 * engine's text.
 */
#include "qor/state/drives/errors.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/fields/fields.hpp"

namespace qor_state::drives {

namespace {

using Kind = MirrorError::Kind;

ApiError conflict(std::string_view message, std::string_view reason) {
  return ApiError::conflict(message).with_details({{"reason", reason}});
}

ApiError refused(std::string_view message, std::string_view reason) {
  return ApiError::validation_failed(message).with_details({{"reason", reason}});
}

// Built once from the same constructor the engine's error type offers, so the comparison in
// `mirror_error` follows any change of wording.
const std::string& skew_message() {
  static const std::string text =
      MirrorError::record(qor_record::record::AppendError::clock_skewed()).message();
  return text;
}

}  // namespace

ApiError mirror_error(const MirrorError& e) {
  switch (e.kind()) {
    case Kind::not_plugged_in:
    // A drive pulled out during the work answers just like one that was never plugged in.
    case Kind::drive_gone: return conflict("the drive is not plugged in", "not_plugged_in");
    case Kind::already_mirror:
      return conflict("this drive is a backup drive already", "already_mirror");
    case Kind::other_family:
      return conflict("this folder is a backup of another family", "other_family");
    case Kind::read_only: return refused("the drive cannot be written to", "read_only");
    case Kind::disk_full: {
      // Sizes the error does not carry are sent as zeros, so both keys are present in the details.
      const auto sizes = e.needs_room().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
      return ApiError::make(507, "disk_full", "the photos do not fit on the drive")
          .with_details({{"needs_bytes", sizes.first}, {"room_bytes", sizes.second}});
    }
    case Kind::unsupported_disk:
      return refused("this kind of disk cannot be a backup drive", "unsupported_disk");
    case Kind::already_copying:
      return conflict("a copy to this drive is running", "already_copying");
    case Kind::record:
      // The engine keeps only the refusal's text, and the skew's text is
      // fixed: that one is the user's to fix and answers as the engine
      // state does; any other keeps the engine's wording.
      if (e.message() == skew_message())
        return qor_api::fields::append_error(qor_record::record::AppendError::clock_skewed());
      return ApiError::internal(e.message());
    case Kind::not_found: return ApiError::not_found("not found");
    case Kind::index:
    case Kind::not_a_mirror:
    case Kind::invalid: return ApiError::internal(e.message());
  }
  // The switch has no default, which lets a compiler point out a kind added later; a value outside
  // the listed kinds ends here.
  return ApiError::internal(e.message());
}

}  // namespace qor_state::drives
