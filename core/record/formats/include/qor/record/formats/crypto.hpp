#pragma once
// The hash function of the record code, and the error of signing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_record::crypto {

// BLAKE3 in its default (unkeyed) mode with a 32-byte output.
ids::Hash32 blake3_256(std::span<const std::uint8_t> data);
ids::Hash32 blake3_256(std::string_view data);

// Why a signer could not sign. Its message is "signing failed: " followed
// by the signer's text; callers that pass the signer's reason on use text().
class SignError {
 public:
  explicit SignError(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  std::string_view code() const { return "signing_failed"; }
  std::string message() const { return "signing failed: " + text_; }

  bool operator==(const SignError&) const = default;

 private:
  std::string text_;
};

}  // namespace qor_record::crypto

// Signer, purposes and signed messages build on the error above.
#include "qor/record/formats/signer.hpp"
