#include "qor/volumes/mountinfo.hpp"

#include <algorithm>
#include <charconv>

namespace qor_volumes {
namespace {

// The next field of a line; fields are separated by single spaces, which
// the kernel never writes inside a field.
std::optional<std::string_view> next_field(std::string_view& line) {
  if (line.empty()) return std::nullopt;
  const auto space = line.find(' ');
  std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_device(std::string_view text, DeviceNumber& out) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_number(text.substr(0, colon), out.major) && parse_number(text.substr(colon + 1), out.minor);
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<Mount> parse_line(std::string_view line) {
  Mount m;
  auto id = next_field(line);
  auto parent = next_field(line);
  auto device = next_field(line);
  auto root = next_field(line);
  auto point = next_field(line);
  auto options = next_field(line);
  if (!options || !parse_number(*id, m.id) || !parse_number(*parent, m.parent_id) ||
      !parse_device(*device, m.device)) {
    return std::nullopt;
  }
  // Optional fields ("shared:1", "master:2", ...) run up to a lone "-".
  for (;;) {
    auto f = next_field(line);
    if (!f) return std::nullopt;
    if (*f == "-") break;
  }
  auto type = next_field(line);
  auto source = next_field(line);
  auto super = next_field(line);
  if (!source || type->empty()) return std::nullopt;
  m.root = unescape_octal(*root);
  m.mount_point = unescape_octal(*point);
  if (m.mount_point.empty() || m.mount_point.front() != '/') return std::nullopt;
  m.mount_options = std::string(*options);
  m.fs_type = unescape_octal(*type);
  m.source = unescape_octal(*source);
  m.super_options = super ? std::string(*super) : std::string();
  return m;
}

}  // namespace

bool Mount::read_only() const { return has_option(mount_options, "ro") || has_option(super_options, "ro"); }

std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits above \377 would not fit a byte: not an escape.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto m = parse_line(line)) mounts.push_back(std::move(*m));
  }
  return mounts;
}

bool is_component_prefix(std::string_view prefix, std::string_view path) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::optional<Mount> mount_holding(const std::vector<Mount>& mounts, std::string_view real_path,
                                   std::optional<DeviceNumber> device) {
  // Anonymous numbers are not trusted to match: a btrfs subvolume inside a
  // mount has a number of its own, and overlay files may report a layer's.
  if (device && device->anonymous()) device.reset();
  if (device && !std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
        return m.device == *device && is_component_prefix(m.mount_point, real_path);
      })) {
    device.reset();
  }
  const Mount* best = nullptr;
  for (const auto& m : mounts) {
    if (!is_component_prefix(m.mount_point, real_path)) continue;
    if (device && m.device != *device) continue;
    // ">=": of equal points the later line is the mount on top.
    if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace qor_volumes
