/*
 * Turns file and clock times into whole milliseconds since the epoch, held at the ends of the
 * 64-bit range instead of overflowing, and pairs them with the file size.
 */
#include "qor/files/file_stat.hpp"

#include <limits>

namespace qor_files {

std::int64_t system_time_ms(const struct timespec& t) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t secs = t.tv_sec;
  // tv_nsec is always 0..999 999 999, also before the epoch (seconds round
  // down), so the fraction adds.
  const std::int64_t frac = t.tv_nsec / 1'000'000;
  if (secs > (kMax - frac) / 1000) return kMax;
  // kMin / 1000 is rounded towards zero; the extra 1 keeps the product below well inside the
  // range.
  if (secs < kMin / 1000 + 1) return kMin;
  return secs * 1000 + frac;
}

std::int64_t system_time_ms(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  // Division rounds towards zero, but timespec wants a fraction of 0 or more: -1 ns becomes -1 s
  // and 999999999 ns, which gives -1 ms.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return system_time_ms(timespec{static_cast<time_t>(secs), static_cast<long>(rem)});
}

FileStat FileStat::of(const struct stat& st) {
  return FileStat{static_cast<std::uint64_t>(st.st_size), system_time_ms(st.st_mtim)};
}

std::optional<FileStat> stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStat::of(st);
}

}  // namespace qor_files
