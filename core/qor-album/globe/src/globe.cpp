/*
 * Turns a computed journey into the JSON answer for the globe and writes JSON as text. The to_json
 * overloads nest: the one for a whole journey calls those for its parts through all(), and a place
 * does the same for its visits. globe_answer then swaps photo ids for hashes in the finished value
 * and adds range, stats and version. write_json is a separate last step that works on any JSON
 * value, so number formatting is decided there and not in the overloads.
 */
#include "qor/album/globe/globe.hpp"

#include <charconv>
#include <cmath>

namespace qor_album::globe {
namespace {

using nlohmann::json;

// JSON has no NaN or infinity, so such a value is stored as null and readers must accept null for
// these fields.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json indexes(const std::vector<std::size_t>& list) {
  json out = json::array();
  for (const auto i : list) out.push_back(static_cast<std::uint64_t>(i));
  return out;
}

// A missing step becomes null and is not skipped, so each position in the output still matches the
// same position in the list.
json steps(const std::vector<std::optional<std::int64_t>>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(s ? json(*s) : json(nullptr));
  return out;
}

template <typename T>
json all(const std::vector<T>& list) {
  json out = json::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

// The visit case leaves the switch for the final return, which also gives a value outside the enum
// a text.
const char* kind_text(journey::PlaceKind k) {
  switch (k) {
    case journey::PlaceKind::home: return "home";
    case journey::PlaceKind::lived: return "lived";
    case journey::PlaceKind::visit: break;
  }
  return "visit";
}

const char* kind_text(journey::StopKind k) {
  switch (k) {
    case journey::StopKind::home: return "home";
    case journey::StopKind::move: return "move";
    case journey::StopKind::trip: break;
  }
  return "trip";
}

// Walks objects and arrays itself, because dump() on a container would also format the floats
// inside it. Only leaves other than floats, and object keys, are left to dump(). Object keys come
// out sorted, as json stores them, whatever order they were added in.
void write(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        // Dumping the key as a JSON string adds its quotes and escapes; bytes that are not UTF-8
        // are replaced instead of throwing.
        out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        write(item, out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // Needed although number() already gives null, since write_json may be handed a value built
      // elsewhere.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // The shortest form that reads back as the same double takes at most 24 characters, so 32
      // always suffice and ec needs no check.
      char text[32];
      const auto [end, ec] = std::to_chars(text, text + sizeof text, d);
      const std::string_view written(text, static_cast<std::size_t>(end - text));
      out += written;
      // Keeps a whole float recognisable as a float: 2.0 is written by to_chars as 2 and becomes
      // 2.0. Text with a point or an exponent stays as it is, so 0.5 and 1e+22 are unchanged.
      if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    default: out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

json to_json(const journey::Photo& p) {
  return {{"id", p.id},
          {"lat", number(p.lat)},
          {"lng", number(p.lng)},
          {"place", static_cast<std::uint64_t>(p.place)},
          {"t", p.t}};
}

json to_json(const journey::Visit& v) {
  return {{"end", v.end}, {"photos", indexes(v.photos)}, {"start", v.start}};
}

json to_json(const journey::Place& p) {
  return {{"country", p.country},
          {"days", p.days},
          {"first", p.first},
          {"index", static_cast<std::uint64_t>(p.index)},
          {"kind", kind_text(p.kind)},
          {"last", p.last},
          {"lat", number(p.lat)},
          {"lng", number(p.lng)},
          {"name", p.name},
          {"photos", indexes(p.photos)},
          {"state", p.state},
          {"step", p.step},
          {"visits", all(p.visits)}};
}

json to_json(const journey::Trip& t) {
  return {{"days", t.days},
          {"end", t.end},
          {"farthest", static_cast<std::uint64_t>(t.farthest)},
          {"farthestKm", number(t.farthest_km)},
          {"home", static_cast<std::uint64_t>(t.home)},
          {"km", number(t.km)},
          {"photos", t.photos},
          {"places", indexes(t.places)},
          {"start", t.start},
          {"title", t.title}};
}

json to_json(const journey::Stop& s) {
  return {{"kind", kind_text(s.kind)},
          {"places", indexes(s.places)},
          {"reveal", indexes(s.reveal)},
          {"t", s.t},
          {"title", s.title}};
}

json to_json(const journey::Arc& a) {
  return {{"from", static_cast<std::uint64_t>(a.from)},
          {"life", a.life},
          {"step", a.step},
          {"to", static_cast<std::uint64_t>(a.to)}};
}

json to_json(const journey::Journey& j) {
  json countries = json::array();
  for (const auto c : j.countries) countries.push_back(c);
  return {{"arcs", all(j.arcs)},
          {"continents", j.continents},
          {"countries", std::move(countries)},
          {"countryStep", steps(j.country_step)},
          {"home", j.home},
          {"km", number(j.km)},
          {"photos", all(j.photos)},
          {"places", all(j.places)},
          {"revealOrder", indexes(j.reveal_order)},
          {"stateStep", steps(j.state_step)},
          {"stops", all(j.stops)},
          {"trips", all(j.trips)}};
}

// Only json's own exceptions from the conversion become the error text. hash_of and date_of run
// outside the try, so whatever they throw reaches the caller.
std::expected<json, std::string> globe_answer(const journey::Journey& journey,
                                              std::string_view version, const HashOf& hash_of,
                                              const DateOf& date_of) {
  json value;
  try {
    value = to_json(journey);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto photos = value.find("photos"); photos != value.end() && photos->is_array()) {
    for (auto& photo : *photos) {
      auto id = photo.find("id");
      // An entry without a whole-number id is left alone, and a negative id is never passed to
      // hash_of.
      if (id == photo.end() || !id->is_number_integer()) continue;
      const auto n = id->get<std::int64_t>();
      if (n < 0) continue;
      // When hash_of gives nothing the number stays, so one answer can mix hashes and numeric ids.
      if (auto hash = hash_of(n)) *id = *hash;
    }
  }
  // Stays null for a journey without photos. Otherwise the ends are simply the first and last
  // photo in the list, with no sorting here, so the range relies on the photos being in time
  // order.
  json range = nullptr;
  if (!journey.photos.empty()) {
    const auto& first = journey.photos.front();
    const auto& last = journey.photos.back();
    range = {{"from_date", date_of(first.id, first.t)}, {"to_date", date_of(last.id, last.t)}};
  }
  // Counted from the journey itself, so the counts do not depend on the JSON value, which is moved
  // into the answer below.
  const json stats = {{"countries", journey.countries.size()},
                      {"places", journey.places.size()},
                      {"trips", journey.trips.size()}};
  return json{{"journey", std::move(value)},
              {"range", std::move(range)},
              {"stats", stats},
              {"version", version}};
}

// The text is compact, with no spaces or line breaks between tokens.
std::string write_json(const json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace qor_album::globe
