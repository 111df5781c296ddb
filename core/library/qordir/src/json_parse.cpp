#include <algorithm>
#include <cstddef>
#include <string>

#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

namespace {

using Fault = qor_files::error::JsonReadFault;

// The reader's own tree builder, told to stop at the first fault and to
// keep where that fault was met: the byte count read so far, the byte that
// stopped it included (one more than the text holds when the text ran out).
class Builder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit Builder(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const Exception& /*fault*/) {
    failed_at = position;
    return false;
  }

  std::size_t failed_at = 0;
};

// The fault's line (from 1) and column: the bytes of its line read before
// the byte that stopped the reader.
Fault locate(std::string_view text, std::size_t read, Fault::Kind kind) {
  const std::string_view seen = text.substr(0, std::min(read, text.size()));
  const std::size_t newlines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last_nl = seen.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const std::size_t on_line = read - line_start;
  return Fault{kind, newlines + 1, on_line == 0 ? 0 : on_line - 1};
}

}  // namespace

std::expected<nlohmann::json, qor_files::error::JsonReadFault> parse_json(std::string_view text) {
  nlohmann::json root;
  Builder builder(root);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (parsed) {
    // The reader takes a NUL byte for the end of the input, so a value
    // followed by one and anything else would pass. JSON has no place for
    // a raw NUL (strings carry it escaped): it is a syntax fault.
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return root;
    return std::unexpected(locate(text, nul + 1, Fault::Kind::not_json));
  }
  // A reader that wanted a byte past the last one met the end inside a
  // value; every other fault is in the text itself.
  const Fault::Kind kind =
      builder.failed_at > text.size() ? Fault::Kind::ends_early : Fault::Kind::not_json;
  return std::unexpected(locate(text, builder.failed_at, kind));
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace qor_library::qordir
