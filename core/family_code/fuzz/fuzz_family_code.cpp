// libFuzzer target: any typed text is read as a family code without harm;
// a code that is accepted reads the same whatever its letter case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/family_code/family_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = qor_family_code::parse(text);
  if (!id) return 0;
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = qor_family_code::parse(upper);
  if (!again || *again != *id) std::abort();
  return 0;
}
