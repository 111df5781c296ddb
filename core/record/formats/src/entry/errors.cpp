/*
 * Gives the failures of reading and building an entry their codes and texts. The three DecodeError
 * factories share one number field, which holds the version for a newer entry, the byte count for
 * one too large and 0 for a malformed one, so it must be read together with the kind. A BuildError
 * keeps only the text of the error beneath it.
 */
#include <fmt/format.h>

#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {

std::string_view to_string(Check c) {
  static constexpr std::string_view kNames[] = {"S1", "S2", "S3", "S4", "S5",
                                                "S6", "S7", "S8", "S9", "S10"};
  // The checks count from 1, so value 1 gives "S1" and 10 gives "S10"; 0 or 11 gives "S?" instead
  // of reading outside the table.
  auto i = static_cast<std::size_t>(c);
  return i >= 1 && i <= 10 ? kNames[i - 1] : std::string_view("S?");
}

DecodeError DecodeError::newer_version(std::uint64_t version, std::optional<std::uint64_t> seq) {
  return DecodeError(Kind::newer_version, version, seq, {});
}

DecodeError DecodeError::too_large(std::size_t size) {
  return DecodeError(Kind::too_large, size, std::nullopt, {});
}

DecodeError DecodeError::malformed(std::string text) {
  return DecodeError(Kind::malformed, 0, std::nullopt, std::move(text));
}

std::optional<Check> DecodeError::check() const {
  switch (kind_) {
    case Kind::too_large: return Check::too_large;
    case Kind::malformed: return Check::malformed;
    // A newer version is no failed check: the log scan ends such a file as newer_entry, not as
    // bad_entry.
    case Kind::newer_version: break;
  }
  return std::nullopt;
}

std::string_view DecodeError::code() const {
  switch (kind_) {
    case Kind::newer_version: return "newer_version";
    case Kind::too_large: return "too_large";
    case Kind::malformed: return "malformed";
  }
  return "malformed";
}

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::newer_version:
      return fmt::format("entry of format version {}, written by a newer app", number_);
    case Kind::too_large:
      return fmt::format("entry of {} bytes, more than {}", number_, kMaxEntryBytes);
    case Kind::malformed: break;
  }
  return "malformed entry: " + text_;
}

BuildError BuildError::signing_failed(const crypto::SignError& e) {
  return BuildError(Kind::signing_failed, e.message());
}

BuildError BuildError::refused_by_readers(const DecodeError& e) {
  return BuildError(Kind::refused_by_readers, e.message());
}

std::string_view BuildError::code() const {
  switch (kind_) {
    case Kind::foreign_signer: return "foreign_signer";
    case Kind::signing_failed: return "signing_failed";
    case Kind::refused_by_readers: return "refused_by_readers";
  }
  return "build_failed";
}

std::string BuildError::message() const {
  switch (kind_) {
    case Kind::foreign_signer: return "the signing key is not the entry's author";
    // The signer's own message stands alone here, without a prefix.
    case Kind::signing_failed: return inner_;
    case Kind::refused_by_readers: return "the new entry would be refused by readers: " + inner_;
  }
  return inner_;
}

}  // namespace qor_record::entry
