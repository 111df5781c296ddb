// Query texts from bytes: decoding never fails, every value is UTF-8, and
// `get` and `get_all` agree with `pairs` for every key that occurs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/api/query/query.hpp"
#include "qor/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto all = qor_api::query::pairs(raw);
  for (const auto& [k, v] : all) {
    if (!qor_text::is_valid_utf8(k) || !qor_text::is_valid_utf8(v)) std::abort();
    std::vector<std::string> want;
    for (const auto& [k2, v2] : all) {
      if (k2 == k) want.push_back(v2);
    }
    if (qor_api::query::get_all(raw, k) != want) std::abort();
    if (qor_api::query::get(raw, k) != want.front()) std::abort();
  }
  if (all.empty() && qor_api::query::get(raw, "").has_value()) std::abort();
  return 0;
}
