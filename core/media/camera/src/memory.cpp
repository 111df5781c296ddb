/*
 * Keeps a JSON map from camera keys to source ids under the cache folder, and works out which
 * items on a card are worth importing. A missing or malformed alias file reads as an empty map, so
 * a lookup simply finds nothing. Learning reads the whole map, changes it in memory and writes it
 * back whole. Planning is separate from the aliases: it draws on the card items, the seen list and
 * the library's answers.
 */
#include "qor/media/camera/memory.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qor/library/incoming/unique_json.hpp"
#include "qor/library/names/names.hpp"

namespace qor_media::camera {

std::filesystem::path camera_aliases_path(const std::filesystem::path& cache) {
  return cache / "cameras" / "aliases.json";
}

std::map<std::string, std::string> camera_aliases(const std::filesystem::path& cache) {
  std::ifstream in(camera_aliases_path(cache), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return aliases_from_json(text.str());
}

std::map<std::string, std::string> aliases_from_json(std::string_view text) {
  const auto json = qor_library::incoming::parse_unique_keys(text);
  if (!json || !json->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : json->items()) {
    // A value of another kind still claims its key; it names no source.
    out[key] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return out;
}

std::optional<SourceId> camera_alias(const std::filesystem::path& cache,
                                     const std::vector<std::string>& keys) {
  const auto aliases = camera_aliases(cache);
  for (const auto& key : keys) {
    const auto it = aliases.find(key);
    if (it == aliases.end()) continue;
    // The first key found in the map decides, even if its value does not parse as an id; later
    // keys are then not tried. Callers therefore pass keys in order of preference.
    auto id = SourceId::from_str(it->second);
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

void learn_camera_alias(const qor_files::SafeFs& fs, const std::filesystem::path& cache,
                        const SourceId& source, const std::vector<std::string>& keys) {
  auto aliases = camera_aliases(cache);
  const std::string text = source.text();
  bool changed = false;
  for (const auto& key : keys) {
    // A key that is not there yet is inserted with an empty value, which differs from the id text,
    // so new and altered keys both set changed.
    auto& value = aliases[key];
    if (value != text) {
      value = text;
      changed = true;
    }
  }
  // Learning what is already known leaves the file untouched.
  if (!changed) return;
  const auto path = camera_aliases_path(cache);
  (void)fs.create_dir_all(path.parent_path());
  (void)fs.write_json(path, aliases);
}

bool looks_like_junk(std::string_view name) {
  // These are compared with the name_key form of a name, not the raw name, so a new prefix must be
  // spelled as name_key would leave it.
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "screenshot", "screen shot", "screen_shot", "screenrecord", "screen recording"};
  const std::string key = qor_library::names::name_key(name);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return key.starts_with(p); });
}

std::expected<CameraPlan, IndexError> plan_camera_import(CameraLibrary& library,
                                                         const std::vector<CardItem>& items,
                                                         const Seen* seen, bool skip_junk) {
  CameraPlan plan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CardItem& item = items[i];
    const auto media = item.media();
    if (!media) continue;
    // Counted before the junk and seen checks, so total_items can be larger than the number of
    // planned items.
    ++plan.total_items;
    if (skip_junk && looks_like_junk(item.name)) continue;
    if (seen) {
      // An item without a known hash goes into the plan as new. A failed library lookup ends the
      // whole plan with that error.
      if (const auto hash = seen->hash_of(item)) {
        auto status = library.photo_status(*hash);
        if (!status) return std::unexpected(status.error());
        if (*status) continue;
      }
    }
    // The plan holds positions in items, so it is only meaningful beside the same vector in the
    // same order.
    plan.items.push_back(i);
    plan.new_bytes += item.size;
    // Raw files count as photos.
    ++(*media == CardMedia::Video ? plan.new_videos : plan.new_photos);
  }
  // Comparing the stem before the extension puts IMG_0002.CR3 right beside IMG_0002.JPG. Items
  // equal in all three keep their card order.
  std::ranges::stable_sort(plan.items, [&](std::size_t a, std::size_t b) {
    const CardItem& x = items[a];
    const CardItem& y = items[b];
    if (x.folder != y.folder) return x.folder < y.folder;
    const auto xs = x.stem(), ys = y.stem();
    if (xs != ys) return xs < ys;
    return x.ext() < y.ext();
  });
  return plan;
}

}  // namespace qor_media::camera
