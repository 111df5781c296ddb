/*
 * Turns a photo filter into SQL conditions with numbered parameters, and into a text that serves
 * as its key. Building a condition appends its values to a list shared by all conditions, and a
 * parameter's number is the place of its value there, so the text is of use only with that same
 * list. A caller may append values of its own afterwards, and bind_values then binds the whole
 * list in order. The key is built from the same conditions and values that a query would use.
 */
#include "qor/library/index/photo_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace qor_library::index {

using qor_record::ids::Hash32;

namespace {

// Parameter numbers are positions in the value list, the first being 1.
std::string push(std::vector<SqlValue>& values, SqlValue v) {
  // Appending first makes the size the right number: a list that already holds two values gives
  // "?3".
  values.push_back(std::move(v));
  return fmt::format("?{}", values.size());
}

template <class Id>
std::vector<std::uint8_t> blob_of(const Id& id) {
  // SQLite never finds a blob equal to a text, so ids are bound as raw bytes.
  return {id.bytes.begin(), id.bytes.end()};
}

// Two ids after one earlier value give "person IN (?2, ?3)". An empty list would match nothing, so
// callers test for it first: for them it means no restriction.
template <class Id>
std::string in_list(std::string_view column, const std::vector<Id>& ids,
                    std::vector<SqlValue>& values) {
  std::string text = fmt::format("{} IN (", column);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k > 0) text += ", ";
    text += push(values, blob_of(ids[k]));
  }
  return text + ")";
}

// The paths strictly inside `folder`, compared without regard to ASCII
// case: "0" directly follows "/", so lower <= path < upper.
std::pair<std::string, std::string> folded_range(std::string_view folder) {
  // Only A to Z are folded, as SQLite's built-in lower() does on the other side of the comparison.
  // "Trips/2020" gives "trips/2020/" and "trips/20200", which leaves out "trips/2020b/x.jpg".
  std::string lower(folder);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {lower + "/", lower + "0"};
}

// The list as a compact JSON array; a text that is not UTF-8 cannot be
// written, and then the list matches nothing.
std::string json_array(const std::vector<std::string>& texts) {
  try {
    return nlohmann::json(texts).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

constexpr std::uint8_t kHere = photo_status::kHere;
constexpr std::uint8_t kElsewhere = photo_status::kElsewhere;
constexpr std::uint8_t kMissing = photo_status::kMissing;
// File states and areas of the `files` table.
constexpr int kPresent = 1;
// Counts beside kPresent only where the question is whether a photo has a file left; the folder,
// area and copy conditions accept kPresent alone.
constexpr int kChanged = 4;
constexpr int kPersonFolder = 1;
constexpr int kOutside = 6;

}  // namespace

// Entry k goes to parameter k + 1, the number push gave it. The first failure ends the binding and
// is returned.
Result<void> bind_values(Statement& st, std::span<const SqlValue> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    const int i = static_cast<int>(k + 1);
    const auto& v = values[k];
    Result<void> r;
    if (std::holds_alternative<std::monostate>(v)) {
      r = st.bind_null(i);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      r = st.bind_i64(i, *n);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      r = st.bind_text(i, *t);
    } else {
      // Relies on the three kinds tested above and this one being all there are; std::get would
      // throw on another.
      r = st.bind_blob(i, std::get<std::vector<std::uint8_t>>(v));
    }
    if (!r) return r;
  }
  return {};
}

// Capitals are needed because SQLite's hex() writes them and where_clauses compares with its
// result. Sorting and dropping duplicates gives the same set of hashes the same key, whatever
// order it came in.
OnlyList PhotoFilter::only_of(std::span<const Hash32> hashes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<std::string> texts;
  texts.reserve(hashes.size());
  for (const auto& h : hashes) {
    std::string t;
    t.reserve(64);
    for (std::uint8_t b : h.bytes) {
      // The high half comes first: 0xA7 becomes "A7".
      t += kDigits[b >> 4];
      t += kDigits[b & 0x0f];
    }
    texts.push_back(std::move(t));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return std::make_shared<const std::vector<std::string>>(std::move(texts));
}

// The result holds at least the status condition, so callers can put it after WHERE without
// testing for an empty list.
std::vector<std::string> PhotoFilter::where_clauses(bool include_elsewhere,
                                                    std::vector<SqlValue>& values) const {
  std::vector<std::string> out;
  // Takes the place of the usual status choice, so `include_elsewhere` has no effect in this case.
  if (without_present_file) {
    out.push_back(fmt::format("status IN ({}, {})", kHere, kMissing));
    out.push_back(fmt::format(
        "NOT EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state IN ({}, {}))",
        kPresent, kChanged));
  } else if (include_elsewhere) {
    out.push_back(fmt::format("status IN ({}, {})", kHere, kElsewhere));
  } else {
    out.push_back(fmt::format("status = {}", kHere));
  }
  if (!persons.empty()) out.push_back(in_list("person", persons, values));
  if (!source_devices.empty()) out.push_back(in_list("source_device", source_devices, values));
  // A photo without a capture time counts as time 0, so a bound above 0 leaves it out.
  if (capture_from_ms) {
    out.push_back("COALESCE(capture_ms, 0) >= " + push(values, *capture_from_ms));
  }
  if (capture_to_ms) {
    out.push_back("COALESCE(capture_ms, 0) <= " + push(values, *capture_to_ms));
  }
  if (local_from) {
    out.push_back("(capture_local IS NOT NULL AND capture_local >= " + push(values, *local_from) +
                  ")");
  }
  // With "2024-05-31" the bound is "2024-05-31U": "2024-05-31T23:59:59" lies below it and
  // "2024-06-01T00:00:00" does not, so the whole last day is included.
  if (local_to) {
    // "U" sorts after every character of the local time format, so each
    // time that starts with `local_to` lies below the bound.
    out.push_back("(capture_local IS NOT NULL AND capture_local < " +
                  push(values, *local_to + "U") + ")");
  }
  // The folders are alternatives: one present file in one of them is enough.
  if (!folders.empty()) {
    std::string any = "(";
    for (std::size_t k = 0; k < folders.size(); ++k) {
      auto [lower, upper] = folded_range(folders[k]);
      const std::string a = push(values, std::move(lower));
      const std::string b = push(values, std::move(upper));
      if (k > 0) any += " OR ";
      any += fmt::format(
          "EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = {} AND "
          "lower(f.rel_path) >= {} "
          "AND lower(f.rel_path) < {})",
          kPresent, a, b);
    }
    out.push_back(any + ")");
  }
  // The whole list travels as one parameter, so a large selection does not meet SQLite's limit on
  // their number. A list that is set but empty matches nothing, while no list means no
  // restriction.
  if (only) {
    out.push_back("hex(photos.hash) IN (SELECT value FROM json_each(" +
                  push(values, json_array(*only)) + "))");
  }
  // A photo with present files both outside and in a person folder is left out.
  if (outside_person_folders) {
    out.push_back(
        fmt::format("(EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = {0} "
                    "AND f.area = {1}) AND NOT "
                    "EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = {0} "
                    "AND f.area = {2}))",
                    kPresent, kOutside, kPersonFolder));
  }
  // One copy in a person folder and one in an area other than these two count as 1, so that photo
  // does not pass.
  if (two_or_more_copies) {
    out.push_back(
        fmt::format("(SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND f.state = {} AND "
                    "f.area IN ({}, {})) >= 2",
                    kPresent, kPersonFolder, kOutside));
  }
  return out;
}

// Status and area numbers stand in the conditions themselves, so they take part in the key without
// being among the values.
std::string PhotoFilter::key(bool include_elsewhere) const {
  std::vector<SqlValue> values;
  std::string out;
  for (const auto& c : where_clauses(include_elsewhere, values)) {
    out += c;
    out += '\n';
  }
  // Each value with its kind and length, so that no two lists of values
  // run together into the same text.
  for (const auto& v : values) {
    if (std::holds_alternative<std::monostate>(v)) {
      out += 'n';
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out += fmt::format("i{};", *n);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      // "ab" and "c" give "t2:abt1:c", while "a" and "bc" give "t1:at2:bc".
      out += fmt::format("t{}:", t->size());
      out += *t;
    } else {
      const auto& b = std::get<std::vector<std::uint8_t>>(v);
      out += fmt::format("b{}:", b.size());
      out.append(b.begin(), b.end());
    }
  }
  return out;
}

}  // namespace qor_library::index
