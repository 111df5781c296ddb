/*
 * Turns the device root and the pending recovery secret into bytes for a key store and back again.
 * The format is CBOR: both encoders write one map with small integer keys through append() and
 * head(), and both decoders walk it with PairReader, which sits on Reader. A decoder gathers its
 * fields in optionals and builds the item only after the whole input has been read, so bad input
 * gives nothing, never half an item. PairReader has to be called in strict turn: open() once, then
 * for each pair key() followed by exactly one value call.
 */
#include <algorithm>
#include <array>

#include "qor/keystore/item.hpp"

namespace qor_keystore::item {
namespace {

// Both buffers are made at their final size, larger than the largest item,
// so no copy of a secret is left behind in memory released by growing.
constexpr std::size_t kDeviceRootCapacity = 90;
// The longest recovery item has a 32-byte secret: 4 + 2 + 32 + 1 + 1 + 16 = 56 bytes. A device
// root item reaches at most 6 + 32 + 3 + 32 + 1 + 9 = 83. Count again when a field is added.
constexpr std::size_t kRecoveryCapacity = 60;

// CBOR major types, the top three bits of a head byte. A map of four pairs starts with 5 << 5 | 4,
// which is 0xA4.
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kBytes = 2;
constexpr std::uint8_t kMap = 5;

void append(qor_crypto::SecretBytes& out, std::span<const std::uint8_t> bytes) {
  out.append(bytes);
}

// The pairs of an item's map, read one by one. Keys may come in any order
// but only once each.
class PairReader {
 public:
  explicit PairReader(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

  // The number of pairs, or nothing for anything but a non-empty map.
  std::optional<std::uint64_t> open() {
    // The count comes from the input and is not compared with its size. One that is too large
    // simply fails at the first key() past the end.
    auto h = reader_.read_head();
    if (!h || h->major != kMap || h->argument == 0) return std::nullopt;
    return h->argument;
  }

  // The next key, or nothing when it is not an unsigned integer or repeats.
  std::optional<std::uint64_t> key() {
    auto h = reader_.read_head();
    if (!h || h->major != kUnsigned) return std::nullopt;
    // Since a repeat ends the decoding, each known key's case in the decoders runs at most once
    // and no later value can replace an earlier one.
    if (std::find(seen_.begin(), seen_.end(), h->argument) != seen_.end()) return std::nullopt;
    seen_.push_back(h->argument);
    return h->argument;
  }

  std::optional<std::uint64_t> unsigned_value() {
    auto h = reader_.read_head();
    if (!h || h->major != kUnsigned) return std::nullopt;
    return h->argument;
  }

  // A byte string whose length is one of `lengths`.
  std::optional<std::span<const std::uint8_t>> bytes_value(
      std::initializer_list<std::size_t> lengths) {
    auto h = reader_.read_head();
    if (!h || h->major != kBytes) return std::nullopt;
    // The length is checked before any byte is taken, so callers can use first<32>() or copy into
    // a fixed array without a check of their own.
    if (std::find(lengths.begin(), lengths.end(), h->argument) == lengths.end())
      return std::nullopt;
    return reader_.take(h->argument);
  }

  // Without this the next key() would take an unknown pair's value for a key.
  bool skip_value() { return reader_.skip(0); }
  bool at_end() const { return reader_.at_end(); }

 private:
  Reader reader_;
  std::vector<std::uint64_t> seen_;
};

}  // namespace

qor_crypto::SecretBytes encode_device_root(const qor_crypto::device::DeviceRootSecret& secret,
                                           const qor_crypto::ids::DeviceId& device_id,
                                           std::uint64_t created_ms) {
  qor_crypto::SecretBytes out(kDeviceRootCapacity);
  // The secret's length is part of these fixed bytes: 0x58 0x20 heads a byte string of 32.
  // secret.bytes() must therefore be exactly 32 long, and so must the device id that follows
  // kDeviceKey.
  static constexpr std::array<std::uint8_t, 6> kStart{0xA4, 0x01, 0x01, 0x02, 0x58, 0x20};
  static constexpr std::array<std::uint8_t, 3> kDeviceKey{0x03, 0x58, 0x20};
  append(out, kStart);
  append(out, secret.bytes());
  append(out, kDeviceKey);
  append(out, device_id.bytes);
  out.push_back(0x04);
  // Takes one to nine bytes; a created_ms of 1000 becomes 0x19 0x03 0xE8.
  head(out, kUnsigned, created_ms);
  return out;
}

std::optional<DeviceRootItem> decode_device_root(std::span<const std::uint8_t> bytes) {
  PairReader pairs(bytes);
  auto count = pairs.open();
  if (!count) return std::nullopt;
  std::optional<std::uint64_t> version, created;
  // The secret stays in a buffer that is zeroed however the decoding ends.
  std::optional<qor_crypto::Secret<32>> secret;
  std::optional<qor_crypto::ids::DeviceId> device;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = pairs.key();
    if (!key) return std::nullopt;
    switch (*key) {
      case 1:
        if (!(version = pairs.unsigned_value())) return std::nullopt;
        break;
      case 2: {
        auto v = pairs.bytes_value({32});
        if (!v) return std::nullopt;
        secret.emplace(v->first<32>());
        break;
      }
      case 3: {
        auto v = pairs.bytes_value({32});
        if (!v) return std::nullopt;
        device.emplace();
        std::copy(v->begin(), v->end(), device->bytes.begin());
        break;
      }
      case 4:
        // The test is for presence, not value, so a time of 0 counts as given.
        if (!(created = pairs.unsigned_value())) return std::nullopt;
        break;
      default:
        // Extra pairs are tolerated, but their values must still be well formed to be stepped
        // over.
        if (!pairs.skip_value()) return std::nullopt;
    }
  }
  // An empty optional also differs from 1u, so a missing version fails like a wrong one. at_end()
  // refuses bytes after the last pair.
  if (version != 1u || !secret || !device || !created || !pairs.at_end()) return std::nullopt;
  return DeviceRootItem{qor_crypto::device::DeviceRootSecret::from_bytes(secret->bytes()), *device,
                        *created};
}

qor_crypto::SecretBytes encode_recovery_pending(const qor_crypto::recovery::RecoverySecret& secret,
                                                const qor_crypto::ids::FamilyId& family_id) {
  qor_crypto::SecretBytes out(kRecoveryCapacity);
  static constexpr std::array<std::uint8_t, 4> kStart{0xA3, 0x01, 0x01, 0x02};
  append(out, kStart);
  // This secret may be 16 or 32 bytes long, so its head is computed: 16 gives the single byte
  // 0x50, 32 gives 0x58 0x20.
  head(out, kBytes, secret.bytes().size());
  append(out, secret.bytes());
  out.push_back(0x03);
  head(out, kBytes, family_id.bytes.size());
  append(out, family_id.bytes);
  return out;
}

std::optional<RecoveryPendingItem> decode_recovery_pending(std::span<const std::uint8_t> bytes) {
  PairReader pairs(bytes);
  auto count = pairs.open();
  if (!count) return std::nullopt;
  std::optional<std::uint64_t> version;
  std::optional<qor_crypto::recovery::RecoverySecret> secret;
  std::optional<qor_crypto::ids::FamilyId> family;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = pairs.key();
    if (!key) return std::nullopt;
    switch (*key) {
      case 1:
        if (!(version = pairs.unsigned_value())) return std::nullopt;
        break;
      case 2: {
        auto v = pairs.bytes_value({16, 32});
        if (!v) return std::nullopt;
        secret = qor_crypto::recovery::RecoverySecret::from_bytes(*v);
        break;
      }
      case 3: {
        auto v = pairs.bytes_value({16});
        if (!v) return std::nullopt;
        family.emplace();
        std::copy(v->begin(), v->end(), family->bytes.begin());
        break;
      }
      default:
        if (!pairs.skip_value()) return std::nullopt;
    }
  }
  // Same closing rule as in decode_device_root: all three fields, version 1 and nothing left over.
  if (version != 1u || !secret || !family || !pairs.at_end()) return std::nullopt;
  return RecoveryPendingItem{std::move(*secret), *family};
}

}  // namespace qor_keystore::item
