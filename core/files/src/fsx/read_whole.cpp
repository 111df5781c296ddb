#include "qor/files/read_whole.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace qor_files {

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& file) {
  // A folder opens as a stream and then throws on reading: asked first.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;  // replaced by a folder between the look and the read
  }
}

}  // namespace qor_files
