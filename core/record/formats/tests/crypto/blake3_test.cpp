/*
 * Checks blake3_256 in two ways, against digests written into the test and against the b3sum
 * program where it is installed, and then the texts a SignError gives. The input sizes are the
 * same in both hash tests. The second one hands its data over through files in a temporary
 * directory and reads the digest back through a pipe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_record::crypto {
namespace {

// The input pattern of the official BLAKE3 test vectors: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Digests written down from `b3sum` over the same inputs.
TEST(Blake3, MatchesB3sum) {
  // BLAKE3 splits its input into chunks of 1024 bytes, so 1025 is the first size that needs a
  // second chunk, and 1048577 is one byte past 1024 full chunks.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {1048577, "2f053cd7472cf0cd2f9adaf45c1180255b91b9a865404a63671a0ee5f792ed33"},
  };
  for (const auto& [n, digest] : cases) {
    EXPECT_EQ(blake3_256(pattern(n)).text(), digest) << n << " bytes";
  }
  // Text input must hash like bytes; the empty case is compared with the first digest above.
  EXPECT_EQ(blake3_256(std::string_view("")).text(), cases[0].second);
}

// The same comparison against the b3sum on this machine, on other data.
TEST(Blake3, MatchesTheInstalledB3sum) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum not installed";
  const qor_testkit::TempDir tmp("qor-blake3");
  const auto& dir = tmp.path();
  // A fixed seed gives the same data on each run, so a mismatch can be repeated.
  std::mt19937 rng(3);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{1048577}}) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto file = dir / ("in-" + std::to_string(n));
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before b3sum opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
    const std::string cmd = "/usr/bin/b3sum --no-names '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    ASSERT_TRUE(got);
    // Only the 64 hex digits are compared; the newline that fgets keeps is left off.
    EXPECT_EQ(blake3_256(data).text(), std::string(line, 64)) << n << " bytes";
  }
}

TEST(SignError, MessageWrapsTheSignersText) {
  const SignError e("the key is locked");
  EXPECT_EQ(e.text(), "the key is locked");
  EXPECT_EQ(e.message(), "signing failed: the key is locked");
  EXPECT_EQ(e.code(), "signing_failed");
}

}  // namespace
}  // namespace qor_record::crypto
