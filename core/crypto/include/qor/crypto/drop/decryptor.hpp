#pragma once
// Opening a sealed drop's metadata and data as they arrive. Each chunk is
// authenticated before any of its bytes reach the sink, and memory stays
// at about one sealed chunk whatever the slices pushed.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "qor/crypto/drop/drop_error.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::drop_seal {

// Where opened bytes go: the receiver's part file.
class DropSink {
 public:
  virtual ~DropSink() = default;
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::error_code> flush() = 0;
};

// The size and BLAKE3 hash of the plaintext, as the metadata states them.
struct MetadataFacts {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> hash{};
};

// Reads key 3 (size) and key 12 (hash) of the metadata plaintext.
std::expected<MetadataFacts, DropError> metadata_facts(std::span<const std::uint8_t> metadata);

struct DropOpened {
  SecretBytes metadata;
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t size = 0;
};

class DropDecryptor {
 public:
  DropDecryptor(Secret<32> payload_key, const std::array<std::uint8_t, kNoncePrefixLength>& prefix);
  DropDecryptor(DropDecryptor&&) noexcept;
  DropDecryptor& operator=(DropDecryptor&&) noexcept;
  DropDecryptor(const DropDecryptor&) = delete;
  DropDecryptor& operator=(const DropDecryptor&) = delete;
  ~DropDecryptor();

  // The big-endian metadata length field: 16 to 65552.
  std::expected<std::uint32_t, DropError> metadata_len(
      std::span<const std::uint8_t, 4> field) const;
  // Opens the sealed metadata; returns a copy of its plaintext.
  std::expected<SecretBytes, DropError> open_metadata(std::span<const std::uint8_t> sealed);
  // Takes the next received data bytes; opens every chunk that is complete
  // and surely not the last, writing its plaintext to the sink.
  std::expected<void, DropError> push(std::span<const std::uint8_t> data, DropSink& sink);
  // Opens the last chunk, checks size and hash, flushes the sink.
  std::expected<DropOpened, DropError> finish(DropSink& sink);

  // Bytes held back waiting for a chunk to complete (at most one sealed
  // chunk and one byte).
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::expected<void, DropError> fail(DropError error);
  std::expected<void, DropError> open_chunk(std::span<std::uint8_t> sealed, bool last,
                                            DropSink& sink);
  void nonce_for(std::uint64_t counter, bool last, std::span<std::uint8_t, 24> out) const;

  Secret<32> key_;
  std::array<std::uint8_t, kNoncePrefixLength> prefix_{};
  std::uint64_t next_chunk_ = 1;
  std::uint64_t plaintext_count_ = 0;
  // The running BLAKE3 hash of the plaintext.
  struct Hashing;
  std::unique_ptr<Hashing> hashing_;
  SecretBytes buffer_;
  std::optional<SecretBytes> metadata_;
  MetadataFacts facts_;
  std::optional<DropError> failed_;
};

}  // namespace qor_crypto::drop_seal
