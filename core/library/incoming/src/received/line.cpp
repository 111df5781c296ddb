/*
 * Converts between a Line and its JSON text for the received list. A Line holds the fields of
 * headers, sender declarations and records alike, all optional, and those that are set tell the
 * kinds apart. json_line writes the set ones as an object, while read_line also takes an array in
 * the order of kLineKeys.
 */
#include <array>

#include "../json_values.hpp"
#include "qor/library/incoming/parse.hpp"
#include "qor/library/incoming/unique_json.hpp"

namespace qor_library::incoming {

namespace {

using qor_library::incoming::detail::as_int;
using qor_library::incoming::detail::as_text;
using qor_library::incoming::detail::as_u64;
using qor_library::incoming::detail::read_opt;

constexpr std::array<std::string_view, 11> kLineKeys = {
    "v", "list", "family", "w", "phone", "person", "p", "h", "s", "t", "k"};

}  // namespace

// Phone and person are not copied, since the record names its sender only by the number w.
Line record_line(const Record& r, std::optional<std::uint32_t> w) {
  Line line;
  line.w = w;
  line.p = r.path;
  line.h = r.hash.text();
  line.s = r.size;
  line.t = r.stored_ms;
  line.k = r.k;
  return line;
}

// The order of keys matters: a record without w begins with {"p":, which is what the quick path of
// parse looks for.
std::expected<std::string, IndexError> json_line(const Line& line) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (line.v) o["v"] = *line.v;
  if (line.list) o["list"] = *line.list;
  if (line.family) o["family"] = *line.family;
  if (line.w) o["w"] = *line.w;
  if (line.phone) o["phone"] = *line.phone;
  if (line.person) o["person"] = *line.person;
  if (line.p) o["p"] = *line.p;
  if (line.h) o["h"] = *line.h;
  if (line.s) o["s"] = *line.s;
  if (line.t) o["t"] = *line.t;
  if (line.k) o["k"] = static_cast<unsigned>(*line.k);
  std::string out;
  try {
    // dump throws on text that is not valid UTF-8, which becomes an error here. It escapes line
    // breaks inside texts, so the one added below is the only one in the line.
    out = o.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IndexError::json("received.jsonl", e.what()));
  }
  out.push_back('\n');
  return out;
}

std::optional<Line> read_line(std::string_view text) {
  auto value = qor_library::incoming::parse_unique_keys(text);
  if (!value || !(value->is_object() || (value->is_array() && value->size() <= kLineKeys.size()))) {
    return std::nullopt;
  }
  auto at = [&](std::size_t i) -> const nlohmann::json* {
    if (value->is_array()) return i < value->size() ? &(*value)[i] : nullptr;
    auto it = value->find(kLineKeys[i]);
    return it == value->end() ? nullptr : &*it;
  };
  Line l;
  // A null counts as absent, but one value of the wrong kind or range, such as 256 for k, refuses
  // the whole line.
  bool ok = true;
  read_opt(at(0), l.v, ok, as_u64);
  read_opt(at(1), l.list, ok, as_text);
  read_opt(at(2), l.family, ok, as_text);
  read_opt(at(3), l.w, ok, as_int<std::uint32_t>);
  read_opt(at(4), l.phone, ok, as_text);
  read_opt(at(5), l.person, ok, as_text);
  read_opt(at(6), l.p, ok, as_text);
  read_opt(at(7), l.h, ok, as_text);
  read_opt(at(8), l.s, ok, as_u64);
  read_opt(at(9), l.t, ok, as_int<std::int64_t>);
  read_opt(at(10), l.k, ok, as_int<std::uint8_t>);
  if (!ok) return std::nullopt;
  return l;
}

}  // namespace qor_library::incoming
