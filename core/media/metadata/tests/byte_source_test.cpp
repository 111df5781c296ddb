// The buffered file source reads what the memory source reads, for every
// offset and length, and refuses the same ranges.
#include "qor/media/metadata/byte_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace {

// The file spans more than three buffers, so reads can start in one and end in another. The fixed
// seed makes a failing range come back on the next run.
TEST(ByteSource, FileReadsMatchMemoryReads) {
  qor_testkit::TempDir dir("qor-media-source");
  std::string bytes(3 * FileSource::buffer_size + 123, '\0');
  std::mt19937 rng(7);
  for (auto& c : bytes) c = static_cast<char>(rng());
  qor_testkit::write_file(dir.path() / "f", bytes);
  auto file = FileSource::open(dir.path() / "f");
  ASSERT_TRUE(file);
  MemorySource mem(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_EQ(file->size(), mem.size());
  const std::uint64_t n = bytes.size();
  // The hand-picked ranges sit on the edges: empty reads at both ends, one byte too many, a sum
  // that wraps past 64 bits, and reads across or larger than the buffer.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 0},
      {0, 1},
      {n - 1, 1},
      {n, 0},
      {n, 1},
      {n - 1, 2},
      {0, n},
      {0, n + 1},
      {~0ull - 3, 8},
      {FileSource::buffer_size - 2, 4},
      {FileSource::buffer_size, FileSource::buffer_size + 1}};
  for (int i = 0; i < 2000; ++i) {
    // Offsets reach up to 9 past the end, and every tenth length may span several buffers.
    const std::uint64_t off = rng() % (n + 10);
    ranges.emplace_back(off, rng() % (i % 10 == 0 ? 3 * FileSource::buffer_size : 64));
  }
  for (const auto& [off, len] : ranges) {
    // Different fill values expose a source that reports success without writing.
    std::vector<std::uint8_t> a(len, 1), b(len, 2);
    const bool fa = file->read(off, a);
    const bool fb = mem.read(off, b);
    ASSERT_EQ(fa, fb) << off << "+" << len;
    if (fa) {
      ASSERT_EQ(a, b) << off << "+" << len;
    }
  }
  // Reads near each other share one buffer fill.
  auto fresh = FileSource::open(dir.path() / "f");
  std::array<std::uint8_t, 16> small{};
  // 256 reads of 16 bytes cover the first 4096 bytes.
  for (std::uint64_t off = 0; off + 16 <= 4096; off += 16) ASSERT_TRUE(fresh->read(off, small));
  EXPECT_EQ(fresh->file_reads(), 1u);
}

TEST(ByteSource, OnlyRegularFilesOpen) {
  qor_testkit::TempDir dir("qor-media-source");
  EXPECT_FALSE(FileSource::open(dir.path()));
  EXPECT_FALSE(FileSource::open(dir.path() / "missing"));
}

}  // namespace
}  // namespace qor_media::metadata
