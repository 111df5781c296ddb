// libFuzzer target for the trash's day folder names: a name is taken only
// when it is exactly the text of its day, and the day's text parses back to
// the day whenever its year has four digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qor/roles/usb/fs_rules.hpp"

using namespace qor_roles::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto day = parse_day(text)) {
    if (day_text(*day) != text) std::abort();
  }
  if (size >= 8) {
    std::int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    n %= 4'000'000;  // around the four-digit years
    const auto t = day_text(n);
    const auto back = parse_day(t);
    if (t.size() == 10 && t[0] != '-' && back != n) std::abort();
    if (back && *back != n) std::abort();
  }
  return 0;
}
