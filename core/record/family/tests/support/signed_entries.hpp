#pragma once
// Keys, signers and entry chains for the entry, certificate and log file
// tests.

#include <cstdint>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::testing {

using Purpose = crypto::Purpose;
using Signature = crypto::Signature;

// A fixed test key from one seed byte. Counts its signatures and can be
// told to fail, as a locked key store would.
class TestSigner : public crypto::Signer {
 public:
  explicit TestSigner(std::uint8_t seed_byte) : key_(key_of(seed_byte)) {}

  crypto::PublicKeyBytes public_key() const override { return key_.public_key(); }
  ids::DeviceId id() const { return ids::DeviceId{key_.public_key()}; }

  std::expected<Signature, crypto::SignError> sign(
      Purpose p, std::span<const std::uint8_t> payload) const override {
    ++signs;
    if (fail) return std::unexpected(crypto::SignError("the key is locked"));
    return key_.signature(p, payload);
  }

  mutable int signs = 0;
  bool fail = false;

 private:
  static qor_crypto::sign::SigningKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(b);
    return qor_crypto::sign::SigningKey::from_seed(seed);
  }
  qor_crypto::sign::SigningKey key_;
};

inline ids::FamilyId test_family(std::uint8_t b = 0x11) {
  ids::FamilyId f;
  f.bytes.fill(b);
  return f;
}

// 2026-06-01T00:00:00Z
inline constexpr std::uint64_t kWall = 1'780'272'000'000;

// One signed entry of `signer`'s chain after `prev` (none: seq 1).
inline entry::Entry make_entry(const TestSigner& signer, const entry::Entry* prev, hlc::Hlc clock,
                               qor_cbor::Map body = {}, std::uint64_t type = 12,
                               ids::FamilyId family = test_family()) {
  entry::UnsignedEntry u;
  u.body = std::move(body);
  u.family = family;
  u.author = signer.id();
  u.seq = prev ? prev->seq() + 1 : 1;
  if (prev) u.prev = prev->hash();
  u.hlc = clock;
  u.type = type;
  auto e = u.sign(signer);
  if (!e) throw std::runtime_error(e.error().message());
  return *e;
}

// A valid chain of `n` entries, one millisecond apart.
inline std::vector<entry::Entry> make_chain(const TestSigner& signer, std::size_t n,
                                            ids::FamilyId family = test_family()) {
  std::vector<entry::Entry> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(make_entry(signer, out.empty() ? nullptr : &out.back(), {kWall + i, 0},
                             qor_cbor::Map{}.with(0, std::string("entry ") + std::to_string(i)), 12,
                             family));
  }
  return out;
}

inline std::vector<std::uint8_t> encode(const qor_cbor::Map& m) {
  return qor_cbor::Value(m).encode();
}

}  // namespace qor_record::testing
