/*
 * Turns a journey into the globe's JSON by two routes. globe_answer builds a JSON value through
 * the to_json overloads, swaps photo numbers for hashes and adds range, stats and version;
 * write_json then prints that value through write. globe_answer_text skips the value and appends
 * the same text directly, with write_journey driving a Text. Both routes must agree byte for byte,
 * so a change to a field, a number's form or the hash rule has to be made in both.
 */
#include "qor/album/globe/globe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qor_album::globe {
namespace {

using nlohmann::json;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Starting from json::array() makes an empty list print as [] where a default json value would
// print as null.
json indexes(const std::vector<std::size_t>& list) {
  json out = json::array();
  for (const auto i : list) out.push_back(static_cast<std::uint64_t>(i));
  return out;
}

// An empty entry becomes null and is not dropped, so the others keep their positions: {none, -4,
// 2} gives [null,-4,2].
json steps(const std::vector<std::optional<std::int64_t>>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(s ? json(*s) : json(nullptr));
  return out;
}

// The to_json overloads must be declared before this template, as the header does:
// argument-dependent lookup searches the namespace of the journey types, not this one.
template <typename T>
json all(const std::vector<T>& list) {
  json out = json::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

// Without a default label the compiler can warn when a new enumerator is not handled here; until
// then such a value reads as "visit".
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

// Appends to one string through all levels of recursion, so nested values need no strings of their
// own. Keys come out sorted because the library's json type keeps its objects in an ordered map.
void write(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler
        // would throw. Other non-ASCII characters stay unescaped.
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
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so
      // to_chars cannot run out of room and ec needs no check.
      char text[32];
      const auto [end, ec] = std::to_chars(text, text + sizeof text, d);
      const std::string_view written(text, static_cast<std::size_t>(end - text));
      out += written;
      // 70.0 comes from to_chars as "70" and needs the suffix to still read as a float; 1e+21
      // already has its exponent.
      if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    default: out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// The text of the answer as write() gives it for the JSON value that
// to_json and globe_answer build, field by field in the same key order.
class Text {
 public:
  // Keeps only a reference, so the string must outlive this object.
  explicit Text(std::string& out) : out_(out) {}

  // Appends without escaping or checking; the caller answers for commas, quotes and matching
  // braces.
  Text& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // A plain int would be ambiguous between the signed and unsigned overloads, which is why some
  // callers cast first. Either type needs at most 20 characters.
  Text& integer(std::int64_t v) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    out_.append(text, static_cast<std::size_t>(end - text));
    return *this;
  }
  Text& integer(std::uint64_t v) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    out_.append(text, static_cast<std::size_t>(end - text));
    return *this;
  }
  Text& index(std::size_t v) { return integer(static_cast<std::uint64_t>(v)); }
  Text& real(double d) {
    if (!std::isfinite(d)) return raw("null");
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, d);
    const std::string_view written(text, static_cast<std::size_t>(end - text));
    out_ += written;
    if (written.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return *this;
  }
  Text& string(std::string_view s) {
    // Printable ASCII other than the quote and the backslash stands as it
    // is; anything else goes through the JSON library's own escaping.
    const bool plain = std::all_of(
        s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    // Bytes from 0x80 up fail the plain test whether char is signed or not, so UTF-8 text takes
    // this slower path. An empty string counts as plain and gives two quotes.
    if (!plain)
      return raw(json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace));
    out_ += '"';
    out_ += s;
    out_ += '"';
    return *this;
  }
  // The callback must append exactly one JSON value per item. The comma state is local, so calls
  // can nest, as visits do inside places.
  template <typename T, typename Write>
  Text& each(const std::vector<T>& list, Write&& write) {
    out_ += '[';
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k > 0) out_ += ',';
      write(list[k]);
    }
    out_ += ']';
    return *this;
  }

  Text& indexes(const std::vector<std::size_t>& list) {
    return each(list, [&](std::size_t v) { index(v); });
  }
  Text& steps(const std::vector<std::optional<std::int64_t>>& list) {
    return each(list, [&](const std::optional<std::int64_t>& s) {
      if (s) {
        integer(*s);
      } else {
        raw("null");
      }
    });
  }

 private:
  std::string& out_;
};

// Nothing sorts the keys here: the literals must already stand in byte order to match the map
// behind to_json. So "countries" precedes "countryStep" ('i' before 'y'), and "id" falls between
// "first" and "index". A new field has to go in at its sorted place.
void write_journey(Text& w, const journey::Journey& j, const HashOf& hash_of, bool place_ids) {
  w.raw(R"({"arcs":)").each(j.arcs, [&](const journey::Arc& a) {
    w.raw(R"({"from":)").index(a.from).raw(R"(,"life":)").raw(a.life ? "true" : "false");
    w.raw(R"(,"step":)").integer(a.step).raw(R"(,"to":)").index(a.to).raw("}");
  });
  w.raw(R"(,"continents":)").integer(j.continents).raw(R"(,"countries":[)");
  for (std::size_t k = 0; k < j.countries.size(); ++k) {
    if (k > 0) w.raw(",");
    w.integer(static_cast<std::int64_t>(j.countries[k]));
  }
  w.raw(R"(],"countryStep":)").steps(j.country_step);
  w.raw(R"(,"home":)").integer(j.home).raw(R"(,"km":)").real(j.km);
  w.raw(R"(,"photos":)").each(j.photos, [&](const journey::Photo& p) {
    w.raw(R"({"id":)");
    std::optional<std::string> hash;
    // Negative ids never reach hash_of. They, and ids it does not know, stay numbers: -3 is
    // written as -3, a known id as a quoted hash.
    if (p.id >= 0) hash = hash_of(p.id);
    if (hash) {
      w.string(*hash);
    } else {
      w.integer(p.id);
    }
    w.raw(R"(,"lat":)").real(p.lat).raw(R"(,"lng":)").real(p.lng);
    w.raw(R"(,"place":)").index(p.place).raw(R"(,"t":)").integer(p.t).raw("}");
  });
  w.raw(R"(,"places":)").each(j.places, [&](const journey::Place& p) {
    w.raw(R"({"country":)").integer(static_cast<std::int64_t>(p.country));
    w.raw(R"(,"days":)").integer(p.days).raw(R"(,"first":)").integer(p.first);
    if (place_ids) w.raw(R"(,"id":)").string(p.id);
    // kind_text returns bare words, so the quotes around them sit in the neighbouring literals.
    // Names and titles can hold any character and go through string.
    w.raw(R"(,"index":)").index(p.index).raw(R"(,"kind":")").raw(kind_text(p.kind));
    w.raw(R"(","last":)").integer(p.last).raw(R"(,"lat":)").real(p.lat);
    w.raw(R"(,"lng":)").real(p.lng).raw(R"(,"name":)").string(p.name);
    w.raw(R"(,"photos":)").indexes(p.photos);
    w.raw(R"(,"state":)").integer(static_cast<std::int64_t>(p.state));
    w.raw(R"(,"step":)").integer(p.step).raw(R"(,"visits":)");
    w.each(p.visits, [&](const journey::Visit& v) {
      w.raw(R"({"end":)").integer(v.end).raw(R"(,"photos":)").indexes(v.photos);
      w.raw(R"(,"start":)").integer(v.start).raw("}");
    });
    w.raw("}");
  });
  w.raw(R"(,"revealOrder":)").indexes(j.reveal_order);
  w.raw(R"(,"stateStep":)").steps(j.state_step);
  w.raw(R"(,"stops":)").each(j.stops, [&](const journey::Stop& s) {
    w.raw(R"({"kind":")").raw(kind_text(s.kind)).raw(R"(","places":)").indexes(s.places);
    w.raw(R"(,"reveal":)").indexes(s.reveal).raw(R"(,"t":)").integer(s.t);
    w.raw(R"(,"title":)").string(s.title).raw("}");
  });
  w.raw(R"(,"trips":)").each(j.trips, [&](const journey::Trip& t) {
    w.raw(R"({"days":)").integer(t.days).raw(R"(,"end":)").integer(t.end);
    w.raw(R"(,"farthest":)").index(t.farthest).raw(R"(,"farthestKm":)").real(t.farthest_km);
    w.raw(R"(,"home":)").index(t.home).raw(R"(,"km":)").real(t.km);
    w.raw(R"(,"photos":)").integer(t.photos).raw(R"(,"places":)").indexes(t.places);
    w.raw(R"(,"start":)").integer(t.start).raw(R"(,"title":)").string(t.title).raw("}");
  });
  w.raw("}");
}

}  // namespace

// The library reads a braced list as an object when each element is a pair starting with a string.
// The id is still the number here; globe_answer replaces it later.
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

// Leaves out the place's own id, which only globe_answer_text can add.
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

// Here "photos" is a single integer, while in a place or a visit it is a list of indexes.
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

// The lists are temporaries or moved, and the library's initializer list moves from those, so the
// large photo array is not copied.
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

// Only a JSON exception from to_json becomes the error result; whatever hash_of or date_of throws
// passes through to the caller.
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
      if (id == photo.end() || !id->is_number_integer()) continue;
      const auto n = id->get<std::int64_t>();
      if (n < 0) continue;
      // The assignment changes the element's type from integer to string in place.
      if (auto hash = hash_of(n)) *id = *hash;
    }
  }
  json range = nullptr;
  if (!journey.photos.empty()) {
    // Takes the ends of the list without comparing times, so the range is right only when photos
    // are in time order. The emptiness check must come first, since front and back need an
    // element.
    const auto& first = journey.photos.front();
    const auto& last = journey.photos.back();
    range = {{"from_date", date_of(first.id, first.t)}, {"to_date", date_of(last.id, last.t)}};
  }
  const json stats = {{"countries", journey.countries.size()},
                      {"places", journey.places.size()},
                      {"trips", journey.trips.size()}};
  return json{{"journey", std::move(value)},
              {"range", std::move(range)},
              {"stats", stats},
              {"version", version}};
}

// The reservation is an estimate that saves regrowth, not a limit: 200,000 photos reserve 4096 +
// 32,000,000 bytes. Keys of the outer object are also in byte order: journey, range, stats,
// version.
std::string globe_answer_text(const journey::Journey& journey, std::string_view version,
                              const HashOf& hash_of, const DateOf& date_of, bool place_ids) {
  std::string out;
  // About 130 bytes a photo with its hash, and each photo index twice more.
  out.reserve(4096 + journey.photos.size() * 160);
  Text w(out);
  w.raw(R"({"journey":)");
  write_journey(w, journey, hash_of, place_ids);
  w.raw(R"(,"range":)");
  if (journey.photos.empty()) {
    w.raw("null");
  } else {
    const auto& first = journey.photos.front();
    const auto& last = journey.photos.back();
    // The view taken of date_of's temporary string stays valid, because the temporary lives until
    // the end of the statement.
    w.raw(R"({"from_date":)").string(date_of(first.id, first.t));
    w.raw(R"(,"to_date":)").string(date_of(last.id, last.t)).raw("}");
  }
  w.raw(R"(,"stats":{"countries":)").index(journey.countries.size());
  w.raw(R"(,"places":)").index(journey.places.size());
  w.raw(R"(,"trips":)").index(journey.trips.size()).raw(R"(},"version":)").string(version);
  w.raw("}");
  return out;
}

// Accepts any value, not only an answer: a bare 70 gives "70" and a NaN gives "null".
std::string write_json(const json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace qor_album::globe
