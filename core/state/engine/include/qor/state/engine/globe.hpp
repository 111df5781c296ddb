#pragma once
// The globe answer: the family's journey over every photo with a capture
// time and a position, as the JSON the globe screen draws, with its
// version and the map from place ids to photos. A few finished answers
// are kept and found again while the index has not changed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/library/index/index.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state::globe {

using PlaceMap = std::map<std::string, std::vector<qor_record::ids::Hash32>>;

struct Answer {
  std::string version;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const PlaceMap> places;
};

struct Kept {
  Answer answer;
  qor_library::index::RowsStamp stamp;
  std::optional<qor_record::ids::PersonId> person;
};

inline constexpr std::size_t kMaxKept = 4;

// Photos held here, missing, then held elsewhere, each newest first.
using Rows = std::vector<qor_library::index::PhotoRow>;
qor_library::index::Result<Rows> read_rows(qor_library::index::Index& ix);

// The photo is on a globe: a capture time after 1970 and both coordinates.
bool on_globe(const qor_library::index::PhotoRow& row);
// FNV-1a 64 over each globe photo's hash, time, position and offset.
std::string version_of(std::span<const qor_library::index::PhotoRow> globe_rows);

// Place ids to the hashes of their photos; bad entries are skipped.
PlaceMap place_map(const nlohmann::json& answer);

}  // namespace qor_state::globe
