// move.json as a damaged disk or another program could leave it: a file
// that is taken is written back to the same move, and its text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/roles/move/moves.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor_roles::move;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = parse_move_file(text);
  if (!file) return 0;
  if (file->v != 1) std::abort();
  const std::string written = move_file_text(*file);
  if (written.empty() || written.back() != '\n') std::abort();
  const auto again = parse_move_file(written);
  if (!again || *again != *file) std::abort();
  if (move_file_text(*again) != written) std::abort();
  return 0;
}
