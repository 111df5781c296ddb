/*
 * Opens a sealed drop as a stream, holding at most one sealed chunk and one byte. open_metadata
 * must succeed first, then push takes slices of any size, and finish opens the last chunk and
 * compares the total size and hash with those the metadata names. Plaintext reaches the sink chunk
 * by chunk, so its content as a whole is confirmed only when finish succeeds. The first error
 * recorded by fail is returned by later calls of these three methods.
 */
#include "qor/crypto/drop/decryptor.hpp"
#include "qor/record/formats/hasher.hpp"

#include <algorithm>

#include "qor/cbor/decode.hpp"
#include "qor/crypto/drop/aead.hpp"

namespace qor_crypto::drop_seal {

struct DropDecryptor::Hashing {
  qor_record::crypto::Hasher hasher;
  // The state is derived from the plaintext.
  ~Hashing() { wipe(&hasher, sizeof hasher); }
};

namespace {

std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A full sealed chunk and one more byte: only then is the chunk surely not
// the last.
constexpr std::size_t kHoldBack = kSealedChunkSize + 1;

}  // namespace

// The plaintext size is read from key 3 and the 32-byte hash from key 12. Both must be present, as
// finish compares them with what was actually opened.
std::expected<MetadataFacts, DropError> metadata_facts(std::span<const std::uint8_t> metadata) {
  const auto bad = [] { return std::unexpected(DropError(DropError::Kind::BadMetadata)); };
  if (metadata.size() > kMaxMetadata) return bad();
  auto value = qor_cbor::decode(metadata);
  if (!value) return bad();
  const qor_cbor::Map* map = value->as_map();
  if (map == nullptr) return bad();
  auto size = map->get_uint(3);
  auto hash = map->get_fixed<32>(12);
  if (!size || !hash) return bad();
  return MetadataFacts{*size, *hash};
}

DropDecryptor::DropDecryptor(Secret<32> payload_key,
                             const std::array<std::uint8_t, kNoncePrefixLength>& prefix)
    : key_(std::move(payload_key)), prefix_(prefix), hashing_(std::make_unique<Hashing>()) {}

// The moves and the destructor are defined here because the unique_ptr member needs Hashing as a
// complete type to destroy it.
DropDecryptor::DropDecryptor(DropDecryptor&&) noexcept = default;
DropDecryptor& DropDecryptor::operator=(DropDecryptor&&) noexcept = default;
DropDecryptor::~DropDecryptor() = default;

// Makes the error permanent and zeroes the held bytes. The copy into failed_ has to precede the
// move in the return. Callers with another result type take .error() from the returned value and
// wrap it again.
std::expected<void, DropError> DropDecryptor::fail(DropError error) {
  failed_ = error;
  buffer_.clear();
  return std::unexpected(std::move(error));
}

void DropDecryptor::nonce_for(std::uint64_t counter, bool last,
                              std::span<std::uint8_t, 24> out) const {
  std::copy(prefix_.begin(), prefix_.end(), out.begin());
  // The counter goes in big-endian: 258 becomes 00 00 01 02. Only its low 32 bits are used, so a
  // larger counter would repeat a nonce under the same key; open_chunk checks its limit before
  // coming here.
  for (int i = 0; i < 4; ++i) {
    out[kNoncePrefixLength + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  }
  out[23] = last ? 1 : 0;
}

std::expected<std::uint32_t, DropError> DropDecryptor::metadata_len(
    std::span<const std::uint8_t, 4> field) const {
  // Big-endian as well: 00 00 01 2c is 300. A bad length is returned but not recorded in failed_,
  // since this method is const.
  const std::uint32_t length = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                               (std::uint32_t{field[2]} << 8) | std::uint32_t{field[3]};
  if (length < kMinSealedMetadata || length > kMaxSealedMetadata) {
    return std::unexpected(DropError(DropError::Kind::BadMetadataLength));
  }
  return length;
}

std::expected<SecretBytes, DropError> DropDecryptor::open_metadata(
    std::span<const std::uint8_t> sealed) {
  if (failed_) return std::unexpected(*failed_);
  if (sealed.size() < kMinSealedMetadata || sealed.size() > kMaxSealedMetadata) {
    return std::unexpected(fail(DropError(DropError::Kind::BadMetadataLength)).error());
  }
  std::array<std::uint8_t, 24> nonce{};
  // The metadata is sealed under counter 0 with the last flag clear, using the chunks' key and
  // associated data. Damage to it is therefore reported as chunk 0.
  nonce_for(0, false, nonce);
  static const std::array<std::uint8_t, kMaxMetadata> zeros{};
  SecretBytes plain(sealed.size() - kTagLength);
  // A new SecretBytes has capacity but size 0, so zeros are appended to make span() as long as
  // aead::open requires.
  plain.append(std::span(zeros).first(sealed.size() - kTagLength));
  if (!aead::open(key_.bytes(), nonce, ascii(kChunkAad), sealed, plain.span())) {
    return std::unexpected(fail(DropError::chunk(DropError::Kind::ChunkDamaged, 0)).error());
  }
  auto facts = metadata_facts(plain.span());
  if (!facts) return std::unexpected(fail(facts.error()).error());
  facts_ = *facts;
  // One copy stays here until finish hands it over, while the caller gets the other at once. That
  // metadata_ is set is also how push and finish know this step succeeded.
  metadata_ = SecretBytes::copy_of(plain.span());
  return plain;
}

std::expected<void, DropError> DropDecryptor::open_chunk(std::span<std::uint8_t> sealed, bool last,
                                                         DropSink& sink) {
  const std::uint64_t number = next_chunk_;
  if (number > kMaxChunkCounter) return fail(DropError(DropError::Kind::TooManyChunks));
  // Needs at least kTagLength bytes: push passes a full sealed chunk, and finish checks the length
  // beforehand.
  const std::size_t plain_size = sealed.size() - kTagLength;

  std::array<std::uint8_t, 24> nonce{};
  nonce_for(number, last, nonce);
  if (!aead::verify(key_.bytes(), nonce, ascii(kChunkAad), sealed)) {
    // The other flag tells a misplaced end from damage.
    nonce_for(number, !last, nonce);
    if (!aead::verify(key_.bytes(), nonce, ascii(kChunkAad), sealed)) {
      return fail(DropError::chunk(DropError::Kind::ChunkDamaged, number));
    }
    // The tag matched under the opposite flag, so the bytes are intact but misplaced. A final
    // piece sealed as not last gives EndMissing; a chunk sealed as last with more data behind it
    // gives EndTooEarly.
    return fail(DropError::chunk(last ? DropError::Kind::EndMissing : DropError::Kind::EndTooEarly,
                                 number));
  }
  // Even a chunk whose tag matches must have the right size: exactly kChunkSize before the end,
  // and anything from empty to kChunkSize at the end.
  if ((!last && plain_size != kChunkSize) || plain_size > kChunkSize) {
    return fail(DropError::chunk(DropError::Kind::ChunkDamaged, number));
  }
  // Opened where it lies, so a chunk needs no second buffer.
  if (!aead::open_in_place(key_.bytes(), nonce, ascii(kChunkAad), sealed)) {
    return fail(DropError::chunk(DropError::Kind::ChunkDamaged, number));
  }
  const auto plain = sealed.first(plain_size);
  hashing_->hasher.update(plain);
  plaintext_count_ += plain.size();
  // The sink sees a view into the buffer that is zeroed right after the call, so it must copy
  // whatever it keeps. Hashing also has to come before the wipe.
  auto written = sink.write(plain);
  wipe(plain.data(), plain.size());
  if (!written) return fail(DropError::io(written.error()));
  ++next_chunk_;
  return {};
}

std::expected<void, DropError> DropDecryptor::push(std::span<const std::uint8_t> data,
                                                   DropSink& sink) {
  if (failed_) return std::unexpected(*failed_);
  if (!metadata_) return fail(DropError(DropError::Kind::BadMetadata));
  // Reserves the full capacity once, so the appends below never have to grow the buffer.
  if (buffer_.capacity() < kHoldBack) {
    SecretBytes bigger(kHoldBack);
    bigger.append(buffer_.span());
    buffer_ = std::move(bigger);
  }
  while (!data.empty()) {
    // Never hold more than one sealed chunk and one byte, whatever the
    // slice sizes.
    const std::size_t take = std::min(data.size(), kHoldBack - buffer_.size());
    buffer_.append(data.first(take));
    data = data.subspan(take);
    // Exactly kSealedChunkSize bytes open nothing yet, as this chunk may be the last. One more
    // byte proves that it is not.
    if (buffer_.size() < kHoldBack) continue;
    if (auto opened = open_chunk(buffer_.span().first(kSealedChunkSize), false, sink); !opened) {
      return opened;
    }
    // This is the first byte of the next chunk, and it must be read before clear() zeroes it.
    const std::uint8_t carried = buffer_[kSealedChunkSize];
    buffer_.clear();
    buffer_.push_back(carried);
  }
  return {};
}

std::expected<DropOpened, DropError> DropDecryptor::finish(DropSink& sink) {
  if (failed_) return std::unexpected(*failed_);
  if (!metadata_) return std::unexpected(fail(DropError(DropError::Kind::BadMetadata)).error());
  // Too short to hold even a tag, which includes a stream that brought no chunk bytes at all. An
  // empty last chunk still has its tag.
  if (buffer_.size() < kTagLength) {
    return std::unexpected(
        fail(DropError::chunk(DropError::Kind::EndMissing, next_chunk_)).error());
  }
  if (auto opened = open_chunk(buffer_.span(), true, sink); !opened) {
    return std::unexpected(opened.error());
  }
  buffer_.clear();

  DropOpened result;
  hashing_->hasher.finalize_into(result.hash);
  result.size = plaintext_count_;
  // Checked before the flush, so a sink is not flushed for content that differs from its metadata.
  if (result.size != facts_.size || !ct_equal(result.hash, facts_.hash)) {
    return std::unexpected(fail(DropError(DropError::Kind::ContentMismatch)).error());
  }
  if (auto flushed = sink.flush(); !flushed) {
    return std::unexpected(fail(DropError::io(flushed.error())).error());
  }
  result.metadata = std::move(*metadata_);
  metadata_.reset();
  // Done: any further call is refused rather than opening nothing.
  failed_ = DropError(DropError::Kind::BadMetadata);
  return result;
}

}  // namespace qor_crypto::drop_seal
