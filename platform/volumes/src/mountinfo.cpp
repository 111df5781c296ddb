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
  return parse_number(text.substr(0, colon), out.major) &&
         parse_number(text.substr(colon + 1), out.minor);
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

// One line's fields as they stand in the text; the paths still escaped.
struct Line {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  DeviceNumber device;
  std::string_view root, point, options, type, source, super;
};

std::optional<Line> split_line(std::string_view line) {
  Line l;
  auto id = next_field(line);
  auto parent = next_field(line);
  auto device = next_field(line);
  auto root = next_field(line);
  auto point = next_field(line);
  auto options = next_field(line);
  if (!options || !parse_number(*id, l.id) || !parse_number(*parent, l.parent_id) ||
      !parse_device(*device, l.device)) {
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
  if (!source || type->empty() || point->empty() || point->front() != '/') return std::nullopt;
  l.root = *root;
  l.point = *point;
  l.options = *options;
  l.type = *type;
  l.source = *source;
  l.super = super.value_or(std::string_view{});
  return l;
}

Mount to_mount(const Line& l) {
  Mount m;
  m.id = l.id;
  m.parent_id = l.parent_id;
  m.device = l.device;
  m.root = unescape_octal(l.root);
  m.mount_point = unescape_octal(l.point);
  m.mount_options = std::string(l.options);
  m.fs_type = unescape_octal(l.type);
  m.source = unescape_octal(l.source);
  m.super_options = std::string(l.super);
  return m;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto l = split_line(line)) f(*l);
  }
}

}  // namespace

bool Mount::read_only() const {
  return has_option(mount_options, "ro") || has_option(super_options, "ro");
}

std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits above \377 would not fit a byte: not an escape.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 |
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for_each_line(text, [&](const Line& l) { mounts.push_back(to_mount(l)); });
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

std::optional<Mount> mount_holding_in(std::string_view table, std::string_view real_path,
                                      std::optional<DeviceNumber> device) {
  if (device && device->anonymous()) device.reset();
  // The same choice as mount_holding, made in one pass over the text, and
  // only the chosen line copied out: a machine with thousands of mounts
  // (one per snap package) is asked this for every drive it lists.
  std::optional<Line> best, best_of_device;
  std::size_t best_length = 0, best_of_device_length = 0;
  std::string decoded;
  for_each_line(table, [&](const Line& l) {
    std::string_view point = l.point;
    if (point.find('\\') != std::string_view::npos) {
      decoded = unescape_octal(point);
      point = decoded;
    }
    if (!is_component_prefix(point, real_path)) return;
    if (!best || point.size() >= best_length) {
      best = l;
      best_length = point.size();
    }
    if (device && l.device == *device &&
        (!best_of_device || point.size() >= best_of_device_length)) {
      best_of_device = l;
      best_of_device_length = point.size();
    }
  });
  const auto& chosen = best_of_device ? best_of_device : best;
  if (!chosen) return std::nullopt;
  return to_mount(*chosen);
}

}  // namespace qor_volumes
