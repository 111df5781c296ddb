#include "qor/crypto/kdf.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

namespace qor_crypto::kdf {
namespace {

// Wipes the HMAC state, which holds material derived from the key.
struct HmacState {
  crypto_auth_hmacsha256_state state;
  explicit HmacState(Bytes key) {
    // libsodium wants a pointer even for an empty key.
    static const std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  }
  ~HmacState() { wipe(&state, sizeof state); }
  HmacState(const HmacState&) = delete;
  HmacState& operator=(const HmacState&) = delete;
  void update(Bytes part) {
    if (!part.empty()) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  void finish(std::uint8_t* out) { crypto_auth_hmacsha256_final(&state, out); }
};

}  // namespace

std::string KdfError::message() const {
  return fmt::format("a key derivation cannot give {} bytes (at most {})", requested_, kMaxOutput);
}

Secret<32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  HmacState st(key);
  for (Bytes part : parts) st.update(part);
  Secret<32> mac;
  st.finish(mac.data());
  return mac;
}

Secret<32> hkdf_extract(Bytes salt, Bytes input_key_material) {
  // An HMAC key shorter than the block is padded with zeros, so the empty
  // salt and 32 zero bytes give the same result, as RFC 5869 asks.
  return hmac_sha256(salt, {input_key_material});
}

std::expected<void, KdfError> hkdf_expand(std::span<const std::uint8_t, 32> prk, Bytes info,
                                          std::span<std::uint8_t> out) {
  if (out.size() > kMaxOutput) return std::unexpected(KdfError(out.size()));
  Secret<32> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Bytes previous = counter == 1 ? Bytes{} : Bytes(block.bytes());
    HmacState st(prk);
    st.update(previous);
    st.update(info);
    st.update(Bytes(&counter, 1));
    st.finish(block.data());
    std::size_t take = std::min(out.size() - done, kHashLength);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return {};
}

std::expected<void, KdfError> hkdf_sha256(Bytes salt, Bytes input_key_material, Bytes info,
                                          std::span<std::uint8_t> out) {
  Secret<32> prk = hkdf_extract(salt, input_key_material);
  return hkdf_expand(prk.bytes(), info, out);
}

Secret<32> derive_key(Bytes input_key_material, std::string_view info) {
  Secret<32> out;
  Secret<32> prk = hkdf_extract({}, input_key_material);
  // 32 bytes are always within the limit.
  (void)hkdf_expand(prk.bytes(), {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                    out.bytes());
  return out;
}

}  // namespace qor_crypto::kdf
