/*
 * Turns a drop error into a short fixed code for programs and an English sentence for people. The
 * code depends on the kind alone, while the sentence may also carry the chunk number or the text
 * of the underlying write error.
 */
#include "qor/crypto/drop/drop_error.hpp"

#include <fmt/format.h>

namespace qor_crypto::drop_seal {

std::string_view DropError::code() const {
  // There is no default label, so a compiler that checks enum switches can point out a kind
  // without a case. The return after the switch covers values outside the enum.
  switch (kind_) {
    case Kind::BadUpload: return "bad_upload";
    case Kind::BadSignature: return "bad_signature";
    case Kind::BadHeader: return "bad_header";
    case Kind::NotARecipient: return "not_a_recipient";
    case Kind::WeakKeyExchange: return "weak_key_exchange";
    case Kind::KeyUnwrapFailed: return "key_unwrap_failed";
    case Kind::BadMetadataLength: return "bad_metadata_length";
    case Kind::BadMetadata: return "bad_metadata";
    case Kind::ChunkDamaged: return "chunk_damaged";
    case Kind::EndMissing: return "end_missing";
    case Kind::EndTooEarly: return "end_too_early";
    case Kind::TooManyChunks: return "too_many_chunks";
    case Kind::ContentMismatch: return "content_mismatch";
    case Kind::Io: return "io";
  }
  return "unknown";
}

std::string DropError::message() const {
  switch (kind_) {
    case Kind::BadUpload: return "the drop's upload descriptor is not valid";
    case Kind::BadSignature: return "a signature of the drop does not verify";
    case Kind::BadHeader: return "the drop's header is not valid";
    case Kind::NotARecipient: return "the drop is not addressed to this device";
    case Kind::WeakKeyExchange: return "the drop's key exchange gave no shared secret";
    case Kind::KeyUnwrapFailed: return "the drop's file key does not open";
    case Kind::BadMetadataLength: return "the drop's metadata length is not valid";
    case Kind::BadMetadata: return "the drop's metadata is not valid";
    // The number is the decryptor's chunk counter, and 0 is also what it reports for damaged
    // metadata.
    case Kind::ChunkDamaged: return fmt::format("chunk {} of the drop is damaged", chunk_);
    case Kind::EndMissing:
      // Either too few bytes were left for a chunk, and the number is that of the chunk still
      // expected, or the final piece was sealed as not last.
      return fmt::format("the drop ends without its last chunk (chunk {})", chunk_);
    case Kind::EndTooEarly:
      return fmt::format("chunk {} of the drop is marked last before the end", chunk_);
    case Kind::TooManyChunks: return "the drop has too many chunks";
    case Kind::ContentMismatch: return "the drop's content does not match its metadata";
    // The decryptor fills io_ from a failed write or flush of the sink.
    case Kind::Io: return "writing the opened drop failed: " + io_.message();
  }
  return "the drop was refused";
}

}  // namespace qor_crypto::drop_seal
