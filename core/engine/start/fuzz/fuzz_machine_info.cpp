// The system's /etc/machine-info, as the computer's name is read from it.
// Checks that a name, when found, is valid UTF-8, not empty and trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/engine/start/computer_name.hpp"
#include "qor/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = qor_engine::pretty_host_name(text);
  if (!name) return 0;
  if (name->empty() || !qor_text::is_valid_utf8(*name)) std::abort();
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  if (space(name->front()) || space(name->back())) std::abort();
  return 0;
}
