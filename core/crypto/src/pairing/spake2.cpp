/*
 * Builds the SPAKE2 transcript and derives from it the session key and both confirmations. The
 * hash of the transcript is split into ke and ka; ka yields one MAC key per side, and each side's
 * confirmation is an HMAC over the whole transcript.
 */
#include "qor/crypto/pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "qor/crypto/kdf.hpp"

namespace qor_crypto::pairing::spake2 {

namespace {

// The length goes first as 8 little-endian bytes, so 300 becomes 2c 01 and six zeros. Without it,
// bytes could shift between neighbouring fields and leave the transcript unchanged.
void append_field(SecretBytes& out, Bytes field) {
  std::uint8_t len[8];
  std::uint64_t n = field.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  out.append(len);
  out.append(field);
}

Bytes ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

SecretBytes transcript_of(Bytes a, Bytes b, Bytes pa, Bytes pb, Bytes k, Bytes w) {
  // Room for six length prefixes and all fields, reserved up front.
  SecretBytes tt(6 * 8 + a.size() + b.size() + pa.size() + pb.size() + k.size() + w.size());
  for (Bytes field : {a, b, pa, pb, k, w}) append_field(tt, field);
  return tt;
}

KeySchedule key_schedule(Bytes tt, Bytes associated_data) {
  KeySchedule ks;
  crypto_hash_sha256(ks.transcript_hash.data(), tt.data(), tt.size());
  std::copy_n(ks.transcript_hash.data(), 16, ks.ke.data());
  std::copy_n(ks.transcript_hash.data() + 16, 16, ks.ka.data());

  constexpr std::string_view label = "ConfirmationKeys";
  SecretBytes info(label.size() + associated_data.size());
  info.append(ascii(label));
  info.append(associated_data);
  Secret<32> kc;
  // No salt is 32 zero bytes (RFC 5869). 32 bytes of output are far below
  // HKDF's limit, so this cannot fail.
  static constexpr std::uint8_t no_salt[32] = {};
  (void)kdf::hkdf_sha256(no_salt, ks.ka.bytes(), info.span(), kc.bytes());
  std::copy_n(kc.data(), 16, ks.kc_a.data());
  std::copy_n(kc.data() + 16, 16, ks.kc_b.data());

  ks.c_a = kdf::hmac_sha256(ks.kc_a.bytes(), {tt});
  ks.c_b = kdf::hmac_sha256(ks.kc_b.bytes(), {tt});
  return ks;
}

// Goes through ct_equal, so a received value of the wrong length is simply a mismatch.
bool confirmation_matches(std::span<const std::uint8_t, 32> expected, Bytes received) noexcept {
  return ct_equal(expected, received);
}

}  // namespace qor_crypto::pairing::spake2
