#pragma once
// What a benchmark reports beside its time: the process's CPU seconds and
// peak memory, and large inputs written quickly from a fixed seed.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qor_testkit {

// User and system CPU seconds of this process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The most resident memory this process has held, in MiB.
inline double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// `size` bytes that no compressor shrinks, the same for the same seed;
// false when the file could not be written whole.
inline bool write_noise_file(const std::filesystem::path& p, std::uint64_t size,
                             std::uint32_t seed = 12345) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  std::uint32_t x = seed;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& c : chunk) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done));
    out.write(chunk.data(), n);
    done += static_cast<std::uint64_t>(n);
  }
  return out.good();
}

}  // namespace qor_testkit
