/*
 * Turns the text of each place document into a plain record, and walks the arcs of a topology into
 * closed rings of degrees. The parse functions share one path: Reader parses the text, then hands
 * out one key at a time in the type asked for, and the first failure ends the parse with a
 * message. Outlines take a second step, in which shapes reads the objects and arcs that
 * parse_topology stored. That step is lenient: it skips or leaves empty what it cannot read and
 * fails only when the named object or its geometries are not there. List lengths, indexes and
 * ranges are left to from_json and the with_ functions.
 */
#include "qor/album/offline/documents.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "try.hpp"

namespace qor_album::offline {
namespace {

using json = nlohmann::json;

// Reads one document's keys strictly; every message begins with the
// document's name.
class Reader {
 public:
  explicit Reader(std::string_view name) : name_(name) {}

  GeoDataError fail(std::string_view what) const {
    return {std::string(name_) + ": " + std::string(what)};
  }

  std::expected<json, GeoDataError> object(std::string_view text) const {
    json value;
    // parse throws on malformed text, on an empty document and on trailing text. Catching it here
    // keeps the library's exceptions inside and turns them into the error value that callers
    // expect.
    try {
      value = json::parse(text);
    } catch (const json::exception& e) {
      return std::unexpected(fail(e.what()));
    }
    if (!value.is_object()) return std::unexpected(fail("the document is not a JSON object"));
    return value;
  }

  // The pointer leads into the object passed in, so the parsed document must stay alive and
  // unchanged while it is in use.
  std::expected<const json*, GeoDataError> key(const json& object, std::string_view key) const {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fail("missing \"" + std::string(key) + "\""));
    return &*it;
  }

  // Converts one JSON value without any coercion between kinds: "5" is no number and 5.0 is no
  // integer. A double does accept an integer, so 5 reads as 5.0. The key serves only for the
  // message.
  template <typename T>
  std::expected<T, GeoDataError> value(const json& v, std::string_view key) const {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return std::unexpected(bad(key, "a text"));
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return std::unexpected(bad(key, "a number"));
      return v.get<double>();
    } else {
      static_assert(std::is_integral_v<T>);
      // The parser stores 0 and above as unsigned and negatives as signed, and is_number_integer
      // is true for both, so the unsigned test must come first. For a 32-bit signed T, 2147483647
      // passes here and 2147483648 is refused.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(u);
      } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // Only negatives from the parser arrive here. An unsigned T fails the first test, so -1 is
        // refused instead of wrapping to a huge number.
        if (std::is_signed_v<T> && i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return static_cast<T>(i);
        }
      }
      return std::unexpected(bad(key, integer_kind<T>()));
    }
  }

  template <typename T>
  std::expected<T, GeoDataError> field(const json& object, std::string_view name) const {
    auto v = key(object, name);
    if (!v) return std::unexpected(v.error());
    return value<T>(**v, name);
  }

  // One bad item refuses the whole list, and the message names the list's key, not the item's
  // position. An empty list is accepted and gives an empty vector.
  template <typename T>
  std::expected<std::vector<T>, GeoDataError> list(const json& object,
                                                   std::string_view name) const {
    auto v = key(object, name);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(bad(name, "a list"));
    std::vector<T> out;
    out.reserve((*v)->size());
    for (const auto& item : **v) {
      auto one = value<T>(item, name);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }

 private:
  template <typename T>
  static std::string integer_kind() {
    return std::string(std::is_signed_v<T> ? "a signed " : "an unsigned ") +
           std::to_string(sizeof(T) * 8) + "-bit integer";
  }

  GeoDataError bad(std::string_view key, std::string_view kind) const {
    return fail("\"" + std::string(key) + "\" holds a value that is not " + std::string(kind));
  }

  // Only a view: the characters of the name must outlive the Reader.
  std::string_view name_;
};

// Checks the shape only, so a box with a latitude of 500 passes here and is refused by from_json.
// The order of the boxes is kept, because loading pairs them with polygons by position.
std::expected<std::vector<Box>, GeoDataError> boxes(const Reader& r, const json& doc,
                                                    std::string_view name) {
  auto v = r.key(doc, name);
  if (!v) return std::unexpected(v.error());
  auto shape_error = r.fail("\"" + std::string(name) + "\" holds a box that is not four numbers");
  if (!(*v)->is_array()) return std::unexpected(shape_error);
  std::vector<Box> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_array() || item.size() != 4) return std::unexpected(shape_error);
    Box box{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!item[i].is_number()) return std::unexpected(shape_error);
      box[i] = item[i].get<double>();
    }
    out.push_back(box);
  }
  return out;
}

}  // namespace

std::expected<WorldDoc, GeoDataError> parse_world(std::string_view text) {
  const Reader r("world.json");
  QOR_TRY(doc, r.object(text));
  WorldDoc w;
  QOR_TRY(step, r.field<double>(doc, "step"));
  QOR_TRY(rows, r.list<std::uint64_t>(doc, "rows"));
  QOR_TRY(runs, r.list<std::uint32_t>(doc, "runs"));
  QOR_TRY(countries, r.key(doc, "countries"));
  if (!countries->is_array())
    return std::unexpected(r.fail("\"countries\" holds a value that is not a list"));
  for (const auto& c : *countries) {
    if (!c.is_object())
      return std::unexpected(r.fail("\"countries\" holds a value that is not an object"));
    QOR_TRY(code, r.field<std::string>(c, "code"));
    QOR_TRY(name, r.field<std::string>(c, "name"));
    QOR_TRY(continent, r.field<std::string>(c, "continent"));
    // The list order is kept because a country is known by its position: usIndex, the cities'
    // country numbers and the grid values all count into this list.
    w.countries.push_back({std::move(code), std::move(name), std::move(continent)});
  }
  QOR_TRY(us_index, r.field<std::int32_t>(doc, "usIndex"));
  QOR_TRY(state_base, r.field<std::uint32_t>(doc, "stateBase"));
  QOR_TRY(states, r.list<std::string>(doc, "states"));
  w.step = step;
  w.rows = std::move(rows);
  w.runs = std::move(runs);
  w.us_index = us_index;
  w.state_base = state_base;
  w.states = std::move(states);
  return w;
}

// The five lists are parallel, entry i of each describing city i. They are read independently and
// may still differ in length here; from_json refuses that before indexing across them.
std::expected<Cities, GeoDataError> parse_cities(std::string_view text) {
  const Reader r("cities.json");
  QOR_TRY(doc, r.object(text));
  Cities c;
  QOR_TRY(names, r.list<std::string>(doc, "names"));
  QOR_TRY(lat, r.list<std::int64_t>(doc, "lat"));
  QOR_TRY(lng, r.list<std::int64_t>(doc, "lng"));
  QOR_TRY(country, r.list<std::int32_t>(doc, "country"));
  QOR_TRY(pop, r.list<std::int64_t>(doc, "pop"));
  c.names = std::move(names);
  c.lat = std::move(lat);
  c.lng = std::move(lng);
  c.country = std::move(country);
  c.pop = std::move(pop);
  return c;
}

std::expected<Topology, GeoDataError> parse_topology(std::string_view name, std::string_view text) {
  const Reader r(name);
  QOR_TRY(doc, r.object(text));
  Topology t;
  QOR_TRY(transform, r.key(doc, "transform"));
  if (!transform->is_object())
    return std::unexpected(r.fail("\"transform\" holds a value that is not an object"));
  // Both pairs must hold exactly two numbers, since ring multiplies and shifts every point by
  // them.
  for (auto [key, out] : {std::pair{"scale", &t.scale}, std::pair{"translate", &t.translate}}) {
    QOR_TRY(pair, r.list<double>(*transform, key));
    if (pair.size() != 2)
      return std::unexpected(r.fail("\"" + std::string(key) + "\" is not two numbers"));
    *out = {pair[0], pair[1]};
  }
  QOR_TRY(arcs, r.key(doc, "arcs"));
  const auto arcs_error = r.fail("\"arcs\" holds a value that is not a list of points");
  if (!arcs->is_array()) return std::unexpected(arcs_error);
  t.arcs.reserve(arcs->size());
  for (const auto& arc : *arcs) {
    if (!arc.is_array()) return std::unexpected(arcs_error);
    auto& points = t.arcs.emplace_back();
    points.reserve(arc.size());
    for (const auto& point : arc) {
      if (!point.is_array()) return std::unexpected(arcs_error);
      std::array<double, 2> xy{};
      // Runs over all the numbers although two are kept, so that a wrong type further on is still
      // refused: [3] gives (3, 0), [3, 4, 9] gives (3, 4) and [3, 4, "x"] fails.
      for (std::size_t i = 0; i < point.size(); ++i) {
        if (!point[i].is_number()) return std::unexpected(arcs_error);
        if (i < 2) xy[i] = point[i].get<double>();
      }
      points.push_back(xy);
    }
  }
  // This lookup serves only to prove the key exists, because operator[] would insert a null for an
  // absent one. The value is then moved out, so doc no longer holds the objects.
  QOR_TRY(objects, r.key(doc, "objects"));
  t.objects = std::move(doc["objects"]);
  (void)objects;
  return t;
}

std::expected<BoundsDoc, GeoDataError> parse_bounds(std::string_view text) {
  const Reader r("bounds.json");
  QOR_TRY(doc, r.object(text));
  QOR_TRY(countries, boxes(r, doc, "countries"));
  QOR_TRY(states, boxes(r, doc, "states"));
  return BoundsDoc{std::move(countries), std::move(states)};
}

std::expected<Admin1Doc, GeoDataError> parse_admin1(std::string_view text) {
  const Reader r("admin1.json");
  QOR_TRY(doc, r.object(text));
  Admin1Doc a;
  QOR_TRY(regions, r.key(doc, "regions"));
  if (!regions->is_object())
    return std::unexpected(r.fail("\"regions\" holds a value that is not an object"));
  for (const auto& [code, name] : regions->items()) {
    QOR_TRY(text_name, r.value<std::string>(name, "regions"));
    a.regions.emplace(code, std::move(text_name));
  }
  QOR_TRY(towns, r.list<std::string>(doc, "towns"));
  a.towns = std::move(towns);
  return a;
}

std::expected<Towns, GeoDataError> parse_small_towns(std::string_view text) {
  const Reader r("small-towns.json");
  QOR_TRY(doc, r.object(text));
  QOR_TRY(names, r.list<std::string>(doc, "names"));
  QOR_TRY(lat, r.list<std::int64_t>(doc, "lat"));
  QOR_TRY(lng, r.list<std::int64_t>(doc, "lng"));
  return Towns{std::move(names), std::move(lat), std::move(lng)};
}

std::expected<KnownPlaces, GeoDataError> parse_known_places(std::string_view text) {
  const Reader r("known-places.json");
  QOR_TRY(doc, r.object(text));
  QOR_TRY(names, r.list<std::string>(doc, "names"));
  QOR_TRY(lat, r.list<std::int64_t>(doc, "lat"));
  QOR_TRY(lng, r.list<std::int64_t>(doc, "lng"));
  QOR_TRY(km, r.list<double>(doc, "km"));
  return KnownPlaces{std::move(names), std::move(lat), std::move(lng), std::move(km)};
}

// Joins the arcs in the order given. Neighbouring arcs share an end point, so the last point so
// far is removed before the next arc is added: A-B-C followed by C-D-A gives A-B-C-D-A, with C
// once and the ring closed.
Ring ring(const Topology& topology, std::span<const std::int64_t> arcs) {
  Ring points;
  for (const std::int64_t a : arcs) {
    // For a negative number this equals ~a: -1 means arc 0 and -3 means arc 2, both walked
    // backwards. Adding 1 before negating keeps the lowest 64-bit value from overflowing.
    const std::uint64_t k =
        a >= 0 ? static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(-(a + 1));
    // An arc's first point repeats the previous arc's last.
    if (!points.empty()) points.pop_back();
    // A number past the arc list adds no points, so it cannot index outside the arcs.
    if (k >= topology.arcs.size()) continue;
    const std::size_t first = points.size();
    // The sums restart with each arc, whose first point is absolute. With scale 0.5 and translate
    // 10, the X deltas 2 and 4 add up to 2 and 6 and become 11 and 13.
    double x = 0;
    double y = 0;
    for (const auto& [dx, dy] : topology.arcs[k]) {
      x += dx;
      y += dy;
      points.push_back({topology.translate[0] + topology.scale[0] * x,
                        topology.translate[1] + topology.scale[1] * y});
    }
    // Reverses only the points this arc added; the deltas have to be summed forwards before the
    // order can be turned.
    if (a < 0) std::reverse(points.begin() + static_cast<std::ptrdiff_t>(first), points.end());
  }
  // Pads a short ring with its first point up to four points: A-B becomes A-B-A-A and a lone A
  // becomes four times A. A ring with no points stays empty.
  if (points.size() == 1) points.push_back(points.front());
  while (!points.empty() && points.size() < 4) points.push_back(points.front());
  return points;
}

namespace {

// A ring is a list of arc numbers only; anything else is not a ring.
bool arc_numbers(const json& value, std::vector<std::int64_t>& out) {
  if (!value.is_array()) return false;
  // The vector is reused from ring to ring, so it is emptied first. After a false result it may
  // hold part of a list, and callers must not use it.
  out.clear();
  for (const auto& n : value) {
    if (n.is_number_unsigned()) {
      // Past every arc list that fits in memory: it adds nothing.
      out.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(
          n.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max())));
    } else if (n.is_number_integer()) {
      out.push_back(n.get<std::int64_t>());
    } else {
      return false;
    }
  }
  return true;
}

// A ring that is not a list of integers is left out, and rings that are no list at all give an
// empty polygon. The polygon is returned either way.
Polygon polygon_of(const Topology& topology, const json& rings) {
  Polygon polygon;
  if (!rings.is_array()) return polygon;
  std::vector<std::int64_t> numbers;
  for (const auto& r : rings) {
    if (arc_numbers(r, numbers)) polygon.push_back(ring(topology, numbers));
  }
  return polygon;
}

}  // namespace

// Gives one Shape for each entry of geometries, in order. The order matters to loading, which
// hands out the boxes one by one as it goes through the polygons.
std::expected<std::vector<Shape>, GeoDataError> shapes(const Topology& topology,
                                                       std::string_view object) {
  const GeoDataError missing{"no object " + std::string(object)};
  if (!topology.objects.is_object()) return std::unexpected(missing);
  const auto it = topology.objects.find(object);
  if (it == topology.objects.end() || !it->is_object()) return std::unexpected(missing);
  const auto geometries = it->find("geometries");
  if (geometries == it->end() || !geometries->is_array()) return std::unexpected(missing);

  std::vector<Shape> out;
  out.reserve(geometries->size());
  for (const auto& g : *geometries) {
    Shape shape;
    // Something that is no object still gets its place, as a shape with a null id and no polygons.
    if (!g.is_object()) {
      out.push_back(std::move(shape));
      continue;
    }
    if (const auto id = g.find("id"); id != g.end()) shape.id = *id;
    const auto type = g.find("type");
    const auto arcs = g.find("arcs");
    // A MultiPolygon nests one level deeper than a Polygon, so each item of its arcs becomes a
    // polygon of its own. A type that is not a text simply compares unequal and yields no
    // polygons.
    if (type != g.end() && arcs != g.end() && *type == "MultiPolygon" && arcs->is_array()) {
      for (const auto& p : *arcs) {
        if (p.is_array()) shape.polygons.push_back(polygon_of(topology, p));
      }
    } else if (type != g.end() && *type == "Polygon") {
      shape.polygons.push_back(arcs != g.end() ? polygon_of(topology, *arcs) : Polygon{});
    }
    out.push_back(std::move(shape));
  }
  return out;
}

}  // namespace qor_album::offline
