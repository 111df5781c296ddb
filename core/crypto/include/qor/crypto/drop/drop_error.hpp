#pragma once
// Why a sealed drop was refused. The receiver reports `Io` apart from every
// other kind, which it treats as a refused drop.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qor_crypto::drop_seal {

class DropError {
 public:
  enum class Kind {
    BadUpload,
    BadSignature,
    BadHeader,
    NotARecipient,
    WeakKeyExchange,
    KeyUnwrapFailed,
    BadMetadataLength,
    BadMetadata,
    ChunkDamaged,
    EndMissing,
    EndTooEarly,
    TooManyChunks,
    ContentMismatch,
    Io,
  };

  explicit DropError(Kind kind) : kind_(kind) {}
  // ChunkDamaged, EndMissing and EndTooEarly name the chunk (0 is the metadata).
  static DropError chunk(Kind kind, std::uint64_t chunk_number) {
    DropError e(kind);
    e.chunk_ = chunk_number;
    return e;
  }
  static DropError io(std::error_code error) {
    DropError e(Kind::Io);
    e.io_ = error;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t chunk_number() const noexcept { return chunk_; }
  const std::error_code& io_error() const noexcept { return io_; }
  std::string_view code() const;
  std::string message() const;

  friend bool operator==(const DropError&, const DropError&) = default;

 private:
  Kind kind_;
  std::uint64_t chunk_ = 0;
  std::error_code io_;
};

}  // namespace qor_crypto::drop_seal
