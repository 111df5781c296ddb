/*
 * Reads a volume's total and available bytes through statvfs, reporting failures as error codes
 * and saturating sizes that do not fit 64 bits.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "qor/library/diskguard/space.hpp"

namespace qor_library::diskguard {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

}  // namespace

SharedSpaceSource SystemSpace::shared() { return std::make_shared<const SystemSpace>(); }

std::expected<Space, std::error_code> SystemSpace::space(const std::filesystem::path& path) const {
  const std::string& text = path.native();
  // c_str() would end at the NUL, and statvfs would then measure a different, shorter path.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  struct statvfs st {};
  int rc = 0;
  do {
    rc = ::statvfs(text.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Both counts are in f_frsize units; f_bavail leaves out the blocks kept for root.
  return Space{saturating_mul(st.f_blocks, st.f_frsize), saturating_mul(st.f_bavail, st.f_frsize)};
}

}  // namespace qor_library::diskguard
