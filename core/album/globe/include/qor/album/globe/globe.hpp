#pragma once
// A journey as the JSON that the page's and the phones' globes draw, and the
// globe answer around it: statistics, the date range and photo numbers
// turned into content hashes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/album/journey/journey.hpp"

namespace qor_album::globe {

// Objects keep their keys sorted by bytes; floats are doubles (null when not
// finite), integers integers.
nlohmann::json to_json(const journey::Photo& photo);
nlohmann::json to_json(const journey::Visit& visit);
nlohmann::json to_json(const journey::Place& place);
nlohmann::json to_json(const journey::Trip& trip);
nlohmann::json to_json(const journey::Stop& stop);
nlohmann::json to_json(const journey::Arc& arc);
nlohmann::json to_json(const journey::Journey& journey);

// The photo's content hash (64 hex digits), or none for an unknown number.
using HashOf = std::function<std::optional<std::string>(std::int64_t id)>;
// The photo's local day, "YYYY-MM-DD".
using DateOf = std::function<std::string(std::int64_t id, std::int64_t t)>;

std::expected<nlohmann::json, std::string> globe_answer(const journey::Journey& journey,
                                                        std::string_view version,
                                                        const HashOf& hash_of,
                                                        const DateOf& date_of);

// write_json of globe_answer, with each place's `id` as "id" when
// `place_ids` is set, written straight from the journey: the same bytes
// without the JSON value, which at 200,000 photos took seven times the
// text's memory and most of the time.
std::string globe_answer_text(const journey::Journey& journey, std::string_view version,
                              const HashOf& hash_of, const DateOf& date_of, bool place_ids);

// Compact JSON text: floats in the shortest form that reads back, always
// with a decimal point or an exponent (70.0, 1e+21).
std::string write_json(const nlohmann::json& value);

}  // namespace qor_album::globe
