/*
 * Turns allow list text into a set of keys, giving up at the first line that does not parse. The
 * file reader checks the size before it opens the file, reads the bytes in one go and passes them
 * to the parser, whose fault it prefixes with the file's name.
 */
#include "qor/relay/allow_list.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "qor/record/formats/ids.hpp"

namespace qor_relay {

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blank = " \t\r";
  // The result is a view into `s`, valid as long as its text. The "\r" in `blank` lets lines
  // ending in CRLF parse.
  const auto first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

}  // namespace

std::expected<std::set<PublicKey>, std::string> parse_allow_list(std::string_view text) {
  std::set<PublicKey> keys;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // Without the npos case, `end + 1` would wrap to 0 and a last line with no newline would be
    // read forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Counted before the skip below, so blank and "#" lines keep the number true to the file.
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    auto id = qor_record::ids::DeviceId::from_str(line);
    if (!id) return std::unexpected(fmt::format("line {}: not a device ID", number));
    // A key listed twice is held once; a list with no IDs gives an empty set, not a fault.
    keys.insert(id->bytes);
  }
  return keys;
}

std::expected<std::set<PublicKey>, std::string> read_allow_list(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), ec.message()));
  if (size > kAllowListMaxBytes)
    return std::unexpected(
        fmt::format("{} is larger than {} MiB", file.string(), kAllowListMaxBytes >> 20));
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  // Room for one byte more than the size read tells a file that grew since:
  // a list read in part would leave devices out.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Asking for one byte too many normally ends in eof and fail, so only `bad` counts as a fault.
  if (in.bad())
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > size)
    return std::unexpected(fmt::format("{} changed while it was read", file.string()));
  auto keys = parse_allow_list(text);
  if (!keys) return std::unexpected(fmt::format("{}: {}", file.string(), keys.error()));
  return keys;
}

}  // namespace qor_relay
