// The photo object of lists and the flags of one photo.

#include "qor/api/routes_photos/photos.hpp"
#include "qor/library/index/photo_rows.hpp"

namespace qor_api::routes_photos {
namespace {

using nlohmann::json;
namespace status = qor_library::index::photo_status;

// Other media values are written as "photo". get_photo in routes.cpp compares with a literal 2, so
// the two must change together.
constexpr std::uint8_t kVideo = 2;

// A missing, zero or negative time counts as undated. The list's capture_ms, date_unknown and
// local_date and the flags of one photo rest on this one rule.
bool dated(const qor_library::index::PhotoRow& row) {
  return row.capture_ms.has_value() && *row.capture_ms > 0;
}

// The date part of the local capture time; "" when the 10-byte cut would
// split a character or there is no dated local time.
std::string local_date(const qor_library::index::PhotoRow& row) {
  if (!dated(row) || !row.capture_local || row.capture_local->size() < 10) return {};
  const auto& local = *row.capture_local;
  // UTF-8 continuation bytes have the top bits 10. In "2024-05-01T09:30" the byte after the cut is
  // T, 0x54, and masks to 0x40, so the date is kept. A text of exactly ten bytes has no next byte
  // to test.
  if (local.size() > 10 && (static_cast<unsigned char>(local[10]) & 0xC0) == 0x80) return {};
  return local.substr(0, 10);
}

template <class Id>
json id_or_null(const std::optional<Id>& id) {
  return id ? json(id->text()) : json(nullptr);
}

}  // namespace

// "IMG_1.JPG" gives "jpg", "a.tar.gz" gives "gz", a name ending in a dot gives an empty format,
// and one without a dot gives "bin". Only ASCII letters are lowered, whatever the locale.
std::string format_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  std::string out(name.substr(dot + 1));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

json photo_flags(const qor_library::index::PhotoRow& row) {
  json flags = json::array();
  if (row.gps_corrected) flags.push_back("gps_corrected");
  if (!dated(row)) flags.push_back("date_unknown");
  return flags;
}

json photo_item_json(const PhotoItem& item, bool place_estimated) {
  const auto& row = item.row;
  const auto has = [&](std::uint32_t px) {
    return std::find(item.previews.begin(), item.previews.end(), px) != item.previews.end();
  };
  json local = json::array();
  const bool elsewhere = row.status == status::kElsewhere;
  // A photo held elsewhere lists each preview it has. For the others the two count only as a pair:
  // with just the 320 one, neither is listed.
  if (elsewhere) {
    if (has(320)) local.push_back("preview_320");
    if (has(1600)) local.push_back("preview_1600");
  } else if (has(320) && has(1600)) {
    local.push_back("preview_320");
    local.push_back("preview_1600");
  }
  if (item.original_here) local.push_back("original");

  json j = json::object();
  j["capture_ms"] = dated(row) ? json(*row.capture_ms) : json(nullptr);
  if (!dated(row)) j["date_unknown"] = true;
  if (row.media == kVideo && row.duration_ms) j["duration_ms"] = *row.duration_ms;
  // A photo held elsewhere is not reported missing. For the rest this follows original_here, which
  // photos_answer clears when the missing filter is on.
  j["file_missing"] = !elsewhere && !item.original_here;
  j["format"] = format_of(row.original_name);
  j["has_place"] = row.lat_e7.has_value() || place_estimated;
  j["hash"] = row.hash.text();
  j["height"] = row.height ? json(*row.height) : json(nullptr);
  j["local"] = std::move(local);
  j["local_date"] = local_date(row);
  j["media"] = row.media == kVideo ? "video" : "photo";
  j["person_id"] = id_or_null(row.person);
  j["place_estimated"] = place_estimated;
  j["size_bytes"] = row.size;
  j["source_device"] = id_or_null(row.source_device);
  j["width"] = row.width ? json(*row.width) : json(nullptr);
  return j;
}

}  // namespace qor_api::routes_photos
