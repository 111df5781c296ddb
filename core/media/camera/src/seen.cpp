/*
 * Remembers the hash of card items already read, and carries that list to and from JSON. Storing
 * and looking up build their key with the same function, so a file whose size or time has changed
 * counts as unknown. Loading refuses a document of the wrong shape but lets odd hash text through;
 * that is turned away at lookup.
 */
#include "qor/media/camera/seen.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qor_media::camera {

namespace {

bool is_hash_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

CameraError refused(std::string_view why) {
  return {IoKind::InvalidInput, fmt::format("the seen list cannot be read: {}", why)};
}

}  // namespace

// An item with size 0 or no time gets no key, so it is neither noted nor found. A 4-byte
// IMG_0001.JPG in DCIM/100CANON with time 1999 gives "DCIM/100CANON/IMG_0001.JPG|4|1999".
std::optional<std::string> item_key(const CardItem& item) {
  if (item.size == 0 || !item.modified_ms) return std::nullopt;
  return fmt::format("{}/{}|{}|{}", item.folder, item.name, item.size, *item.modified_ms);
}

void Seen::note(const CardItem& item, const qor_record::ids::Hash32& hash) {
  if (auto key = item_key(item)) items_[*key] = hash.text();
}

std::optional<qor_record::ids::Hash32> Seen::hash_of(const CardItem& item) const {
  const auto key = item_key(item);
  if (!key) return std::nullopt;
  const auto it = items_.find(*key);
  if (it == items_.end() || !is_hash_text(it->second)) return std::nullopt;
  auto hash = qor_record::ids::Hash32::from_str(it->second);
  if (!hash) return std::nullopt;
  return *hash;
}

std::expected<Seen, CameraError> Seen::from_json(std::string_view text) {
  // The parser keeps the last of two equal keys; a second "items" at the
  // top must be refused instead, so the top-level keys are counted as read.
  int items_keys = 0;
  const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Keys of the outermost object are reported at depth 1, so an "items" nested deeper is not
    // counted.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "items") {
      ++items_keys;
    }
    return true;
  };
  nlohmann::json doc =
      nlohmann::json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value.
  if (doc.is_discarded()) return std::unexpected(refused("not JSON"));
  if (!doc.is_object()) return std::unexpected(refused("not an object"));
  if (items_keys > 1) return std::unexpected(refused("two \"items\""));
  Seen seen;
  const auto it = doc.find("items");
  // An object without "items" is an empty list, not an error.
  if (it == doc.end()) return seen;
  if (!it->is_object()) return std::unexpected(refused("\"items\" is not an object"));
  for (const auto& [key, value] : it->items()) {
    // Entries whose value is not a string are dropped one by one; the rest still load.
    if (value.is_string()) seen.items_[key] = value.get<std::string>();
  }
  return seen;
}

std::string Seen::to_json() const {
  nlohmann::json items = nlohmann::json::object();
  for (const auto& [key, hash] : items_) items[key] = hash;
  nlohmann::json doc = nlohmann::json::object();
  doc["items"] = std::move(items);
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw on them.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qor_media::camera
