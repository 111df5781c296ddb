#include "qor/record/formats/signer.hpp"

#include <blake3.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace qor_record::crypto {

std::string_view label(Purpose purpose) noexcept {
  switch (purpose) {
    case Purpose::log_entry: return "log-entry";
    case Purpose::member_cert: return "member-cert";
    case Purpose::drop_upload: return "drop-upload";
    case Purpose::drop_file: return "drop-file";
  }
  return "";
}

std::vector<std::uint8_t> signed_message(Purpose purpose, std::span<const std::uint8_t> payload) {
  std::string_view name = label(purpose);
  std::vector<std::uint8_t> message(kDomainPrefix.size() + name.size() + 1 + payload.size());
  std::size_t at = 0;
  const auto put = [&](const void* bytes, std::size_t n) {
    if (n != 0) std::memcpy(message.data() + at, bytes, n);
    at += n;
  };
  put(kDomainPrefix.data(), kDomainPrefix.size());
  put(name.data(), name.size());
  message[at++] = 0;
  put(payload.data(), payload.size());
  return message;
}

bool verify(std::span<const std::uint8_t> public_key, Purpose purpose,
            std::span<const std::uint8_t> payload,
            std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != crypto_sign_ed25519_PUBLICKEYBYTES ||
      signature.size() != crypto_sign_ed25519_BYTES) {
    return false;
  }
  std::vector<std::uint8_t> message;
  try {
    message = signed_message(purpose, payload);
  } catch (...) {
    return false;
  }
  // libsodium 1.0.18 (built without ED25519_COMPAT) refuses a non-canonical
  // S, an R or key of small order and a key that is not a canonical point,
  // then compares the recomputed R with the given one byte for byte. An R
  // that is no point at all can never equal the recomputed encoding.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

ids::FamilyId family_id_of_root(std::span<const std::uint8_t, 32> root_public_key) {
  static constexpr std::string_view kLabel = "family-id";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kDomainPrefix.data(), kDomainPrefix.size());
  blake3_hasher_update(&hasher, kLabel.data(), kLabel.size());
  const std::uint8_t zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, root_public_key.data(), root_public_key.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  ids::FamilyId id;
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

}  // namespace qor_record::crypto
