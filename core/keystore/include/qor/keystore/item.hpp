#pragma once
// The bytes of the two key items the key store keeps: the device root item
// ("device-root-v1") and the pending recovery item ("recovery-pending-v1").
// Both are CBOR maps with small unsigned keys, written byte by byte in
// deterministic form and read by a small reader of their own that is more
// lenient than the strict CBOR decoder: any head size, any key order, and
// unknown keys passed over (see Reader::skip).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor/crypto/device.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_keystore::item {

struct DeviceRootItem {
  qor_crypto::device::DeviceRootSecret secret;
  qor_crypto::ids::DeviceId device_id;
  // When the secret was made: wall-clock milliseconds since the epoch.
  std::uint64_t created_ms = 0;
};

struct RecoveryPendingItem {
  qor_crypto::recovery::RecoverySecret secret;
  qor_crypto::ids::FamilyId family_id;
};

// {1: 1, 2: secret (32 bytes), 3: DeviceId (32 bytes), 4: created_ms}; 83
// bytes for any real creation time.
qor_crypto::SecretBytes encode_device_root(const qor_crypto::device::DeviceRootSecret& secret,
                                           const qor_crypto::ids::DeviceId& device_id,
                                           std::uint64_t created_ms);
// Nothing when the bytes are not a valid item; no reason is given.
std::optional<DeviceRootItem> decode_device_root(std::span<const std::uint8_t> bytes);

// {1: 1, 2: secret (16 or 32 bytes), 3: FamilyId (16 bytes)}; 39 or 56 bytes.
qor_crypto::SecretBytes encode_recovery_pending(const qor_crypto::recovery::RecoverySecret& secret,
                                                const qor_crypto::ids::FamilyId& family_id);
std::optional<RecoveryPendingItem> decode_recovery_pending(std::span<const std::uint8_t> bytes);

// Appends a CBOR head in shortest form: major type 0 to 7 and its argument.
void head(qor_crypto::SecretBytes& out, std::uint8_t major, std::uint64_t argument);

struct Head {
  std::uint8_t major = 0;
  std::uint64_t argument = 0;
};

// A forward-only reader over an item's bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

  // A head of any size; additional information 28 to 31 (indefinite lengths
  // included) and argument bytes past the end fail.
  std::optional<Head> read_head();
  // The next `n` bytes, if they lie within the input.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n);
  // Moves over one complete value. Counting the value as level `depth` and
  // each enclosing array, map or tag as one more, a value at level 17 or
  // deeper is refused.
  bool skip(unsigned depth);

  bool at_end() const noexcept { return pos_ == input_.size(); }
  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace qor_keystore::item
