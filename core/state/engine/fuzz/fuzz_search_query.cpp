// A search text as typed into the page, of any bytes. The query made of it
// is valid UTF-8 with no white space at either end, and making it again
// changes nothing, so a query kept and sent back finds the same photos.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/state/engine/search_names.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const std::string query = qor_state::search_names::query_text(typed);
  if (!qor_text::is_valid_utf8(query)) std::abort();
  if (qor_text::trim_white_space(query) != query) std::abort();
  if (qor_state::search_names::query_text(query) != query) std::abort();
  return 0;
}
