#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

Result<std::uint64_t> random_u64() {
  // getentropy serves at most 256 bytes per request; 8 fit in one.
  std::uint64_t v = 0;
  if (::getentropy(&v, sizeof v) != 0) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(
        IndexError(IndexError::Invalid{"no random numbers from the system: " + ec.message()}));
  }
  return v;
}

}  // namespace qor_library::index
