// Answers computed by an independent implementation (the Python script
// beside known_answers.txt: hashlib, PyNaCl and b3sum), which phones must
// match byte for byte. Nothing here computes an expected value with this
// library's own functions.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qor/crypto/device.hpp"
#include "qor/crypto/drop/decryptor.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/crypto/drop/header.hpp"
#include "qor/crypto/hash.hpp"
#include "qor/crypto/pairing/pairing.hpp"
#include "qor/crypto/pairing/spake2.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/hex.hpp"

namespace qor_crypto {
namespace {

using qor_testkit::from_hex;
using ByteVec = std::vector<std::uint8_t>;

// Writes the high four bits first, in lower case, so 0x4f becomes "4f". The comparisons are plain
// string comparisons, so hex values in the answers file must be lower case too.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reads the answers file once, on first use, and keeps the table for the whole run. If the stream
// cannot be read the table is empty, and each lookup then reports its own missing name.
const std::map<std::string, std::string>& answers() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(qor_testing::path("QOR_KNOWN_ANSWERS_FILE"));
    std::string line;
    while (std::getline(in, line)) {
      // Only the first space separates: "name a b" gives the value "a b". A line without a space
      // is skipped, and a repeated name keeps its last value.
      const auto sp = line.find(' ');
      if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
  }();
  return table;
}

// A missing name fails the test but does not stop it, as gtest's ASSERT macros need a function
// returning void. The static empty string gives the returned reference something that outlives the
// call.
const std::string& answer(const std::string& name) {
  static const std::string none;
  const auto it = answers().find(name);
  EXPECT_NE(it, answers().end()) << "no known answer " << name << " in "
                                 << qor_testing::path("QOR_KNOWN_ANSWERS_FILE");
  return it == answers().end() ? none : it->second;
}

// A value of the wrong size is reported, and the copy is bounded by the shorter of the two sizes.
// Bytes that are not supplied stay zero, so later checks in the same test may fail as well.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& name) {
  std::array<std::uint8_t, N> out{};
  const ByteVec bytes = from_hex(answer(name));
  EXPECT_EQ(bytes.size(), N) << name;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

device::SharedDeviceKeys device_keys() {
  const auto root = fixed<32>("device_root");
  return device::DeviceRootSecret::from_bytes(root).device_keys();
}

// Taken from the answers file and not derived from the recovery secret, so a fault in that
// derivation does not also break the mDNS tag test.
ids::FamilyId family_id() { return ids::FamilyId{fixed<16>("family_id_16")}; }

TEST(KnownAnswers, DeviceIdAndX25519KeyFromTheDeviceRootSecret) {
  const auto keys = device_keys();
  EXPECT_EQ(hex(keys->device_id().bytes), answer("device_id"));
  EXPECT_EQ(hex(keys->x25519_public()), answer("device_x25519_public"));
}

TEST(KnownAnswers, FamilyIdAndRootKeyFromTheRecoverySecret) {
  // The suffix selects a matching set of names: the secret, its root public key and its family id.
  for (const std::string size : {"16", "32"}) {
    SCOPED_TRACE(size);
    const ByteVec bytes = from_hex(answer("recovery_secret_" + size));
    const auto secret = recovery::RecoverySecret::from_bytes(bytes);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(hex(secret->family_root_key().public_key()), answer("family_root_public_" + size));
    EXPECT_EQ(hex(secret->family_id().bytes), answer("family_id_" + size));
  }
}

TEST(KnownAnswers, TheDaysMdnsTags) {
  // std::stoull throws on an empty string, so a missing mdns_day ends this test here.
  const std::uint64_t day = std::stoull(answer("mdns_day"));
  const auto family_tag = hash::mdns_family_tag(family_id(), day);
  const auto device_tag = hash::mdns_device_tag(device_keys()->device_id(), day);
  EXPECT_EQ(hex(family_tag.bytes), answer("mdns_family_tag"));
  EXPECT_EQ(family_tag.to_text(), answer("mdns_family_tag_text"));
  EXPECT_EQ(hex(device_tag.bytes), answer("mdns_device_tag"));
  EXPECT_EQ(device_tag.to_text(), answer("mdns_device_tag_text"));
}

TEST(KnownAnswers, PairingConfirmationsAndCodeFromATranscript) {
  const ByteVec transcript = from_hex(answer("pairing_transcript"));
  constexpr std::string_view kAad = "qor1/pair/1";
  // The additional data is passed as the 11 characters of kAad without a terminating zero. Both
  // confirmations and the key behind the code come from this one schedule.
  const auto ks = pairing::spake2::key_schedule(
      transcript, {reinterpret_cast<const std::uint8_t*>(kAad.data()), kAad.size()});
  EXPECT_EQ(hex(ks.c_a.bytes()), answer("pairing_confirmation_a"));
  EXPECT_EQ(hex(ks.c_b.bytes()), answer("pairing_confirmation_b"));
  EXPECT_EQ(pairing::code_from_key(ks.ke.bytes()).text(), answer("pairing_code_text"));
}

// Collects the plaintext in memory. Neither method ever fails, so an error from open_sealed comes
// from the drop itself and not from the sink.
class VectorSink final : public drop_seal::DropSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
  ByteVec data;
};

// Needs at least four bytes. Each of the first three is widened before its shift, because a plain
// byte would be promoted to a signed int and 0x80 shifted by 24 does not fit one. 00 00 01 02
// reads as 258.
std::uint32_t be32(std::span<const std::uint8_t> at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

// The receiver's steps on a whole sealed file.
std::expected<drop_seal::DropOpened, drop_seal::DropError> open_sealed(
    const ByteVec& file, VectorSink& sink, std::string* header_hash = nullptr) {
  using namespace drop_seal;
  EXPECT_GE(file.size(), 16u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), kMagic);
  std::span<const std::uint8_t> rest(file);
  // After the 8-byte magic come a 4-byte envelope length, the envelope, a 4-byte metadata length,
  // the sealed metadata and then the content. With an envelope of 100 bytes, the envelope fills
  // offsets 12 to 111 and the metadata length starts at 112.
  rest = rest.subspan(8);
  const std::uint32_t envelope_length = be32(rest);
  auto header = DropHeader::from_envelope(rest.subspan(4, envelope_length));
  if (!header) return std::unexpected(header.error());
  // Handed out before any decryption, so the caller has the hash even if a later step fails.
  if (header_hash) *header_hash = hex(header->header_hash());
  rest = rest.subspan(4 + envelope_length);
  auto decryptor = header->decryptor(*device_keys());
  if (!decryptor) return std::unexpected(decryptor.error());
  // The decryptor interprets these four bytes itself, and its answer is how many bytes of sealed
  // metadata follow them. The metadata has to be opened before the content is pushed.
  auto length = decryptor->metadata_len(rest.first<4>());
  if (!length) return std::unexpected(length.error());
  auto metadata = decryptor->open_metadata(rest.subspan(4, *length));
  if (!metadata) return std::unexpected(metadata.error());
  rest = rest.subspan(4 + *length);
  // All the remaining bytes go in with one push. Success here is not yet the end: finish gives the
  // final verdict and the DropOpened result.
  if (auto pushed = decryptor->push(rest, sink); !pushed) return std::unexpected(pushed.error());
  return decryptor->finish(sink);
}

TEST(KnownAnswers, ASealedDropMadeElsewhereOpens) {
  VectorSink sink;
  std::string header_hash;
  auto opened = open_sealed(from_hex(answer("drop_sealed")), sink, &header_hash);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(hex(sink.data), answer("drop_plaintext"));
  // The reported size counts plaintext bytes, as delivered to the sink, not the length of the
  // sealed file.
  EXPECT_EQ(opened->size, sink.data.size());
  EXPECT_EQ(header_hash, answer("drop_header_hash"));
}

TEST(KnownAnswers, ASealedDropWhoseLastChunkIsNotMarkedLastIsRefused) {
  VectorSink sink;
  auto opened = open_sealed(from_hex(answer("drop_sealed_not_last")), sink);
  ASSERT_FALSE(opened.has_value());
  // Everything before it opened: the refusal is the cut-off end itself.
  EXPECT_EQ(opened.error().kind(), drop_seal::DropError::Kind::EndMissing)
      << opened.error().message();
  // The sink must have received nothing, so a drop without its proper end leaves no partial
  // plaintext behind in this case.
  EXPECT_TRUE(sink.data.empty());
}

}  // namespace
}  // namespace qor_crypto
