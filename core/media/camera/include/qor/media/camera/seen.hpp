#pragma once
// The items of one camera already imported: item key to the BLAKE3 hash of
// its bytes, kept as JSON so that a second import skips what the first took.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qor/media/camera/error.hpp"
#include "qor/media/camera/storage.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_media::camera {

// "folder/name|size|modified_ms"; nothing for an item of size 0 or without
// a time (such items are considered every time).
std::optional<std::string> item_key(const CardItem& item);

class Seen {
 public:
  void note(const CardItem& item, const qor_record::ids::Hash32& hash);
  // Nothing when the item has no key, no entry, or the entry is not exactly
  // 64 hex digits.
  std::optional<qor_record::ids::Hash32> hash_of(const CardItem& item) const;

  const std::map<std::string, std::string>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // {"items": {key: hash, …}}, indented. Other keys are ignored, a missing
  // "items" is empty, two "items" are refused ("invalid_input").
  static std::expected<Seen, CameraError> from_json(std::string_view text);
  std::string to_json() const;

 private:
  std::map<std::string, std::string> items_;
};

}  // namespace qor_media::camera
