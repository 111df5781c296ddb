// The client's proof: checked against OpenSSL's own Ed25519, which signs
// the message the protocol text describes, built here byte by byte.

#include "qor/relay/proof.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

Exporter exporter(std::uint8_t first) {
  Exporter e{};
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(first + 3 * i);
  return e;
}

TEST(RelayProof, TheSignatureIsOpenSslsOverTheTextAndTheExporter) {
  if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
  qor_testkit::TempDir dir;
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  const Exporter e = exporter(0x11);

  // An Ed25519 private key in PKCS#8 DER is a fixed prefix and the seed.
  std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der.append(seed.begin(), seed.end());
  std::string message("qor-relay/1 client proof");
  message.append(e.begin(), e.end());
  ASSERT_EQ(message.size(), 56u);
  const auto key = dir.path() / "key.der";
  const auto msg = dir.path() / "message.bin";
  qor_testkit::write_file(key, der);
  qor_testkit::write_file(msg, message);
  const auto signed_ = qor_testkit::run_command(
      fmt::format("openssl pkeyutl -sign -rawin -keyform DER -inkey '{}' -in '{}' -out '{}'",
                  key.string(), msg.string(), (dir.path() / "sig.bin").string()));
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const auto pub = qor_testkit::run_command(
      fmt::format("openssl pkey -inform DER -in '{}' -pubout -outform DER -out '{}'",
                  key.string(), (dir.path() / "pub.der").string()));
  ASSERT_EQ(pub.status, 0) << pub.err;
  const std::string want_sig = qor_testkit::read_file(dir.path() / "sig.bin");
  const std::string pub_der = qor_testkit::read_file(dir.path() / "pub.der");
  ASSERT_EQ(want_sig.size(), 64u);
  ASSERT_EQ(pub_der.size(), 44u);  // a 12-byte prefix, then the key

  const Proof proof = make_proof(seed, e);
  EXPECT_EQ(std::string(proof.key.begin(), proof.key.end()), pub_der.substr(12));
  EXPECT_EQ(std::string(proof.signature.begin(), proof.signature.end()), want_sig);
  const auto built = proof_message(e);
  EXPECT_EQ(std::string(built.begin(), built.end()), message);
  EXPECT_TRUE(check_proof(proof, e));
}

TEST(RelayProof, AProofHoldsForItsKeyAndItsSessionOnly) {
  Seed seed{};
  seed.fill(7);
  Seed other{};
  other.fill(8);
  const Proof good = make_proof(seed, exporter(1));
  EXPECT_TRUE(check_proof(good, exporter(1)));

  // Another session's exporter: a proof seen once does not serve again.
  EXPECT_FALSE(check_proof(good, exporter(2)));
  // Another device's key with this signature, and a flipped bit.
  Proof swapped = good;
  swapped.key = make_proof(other, exporter(1)).key;
  EXPECT_FALSE(check_proof(swapped, exporter(1)));
  for (std::size_t bit : {0u, 255u, 511u}) {
    Proof flipped = good;
    flipped.signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(check_proof(flipped, exporter(1))) << bit;
  }
  // Keys that are no key: the neutral point (of small order, so any
  // signature would do for it) and a value off the curve.
  Proof neutral = good;
  neutral.key = {};
  neutral.key[0] = 1;
  EXPECT_FALSE(check_proof(neutral, exporter(1)));
  Proof off = good;
  off.key.fill(0xff);
  EXPECT_FALSE(check_proof(off, exporter(1)));
}

}  // namespace
}  // namespace qor_relay
