/*
 * Turns the description of a partly received item into JSON and back. Reading runs from
 * read_sidecar, which parses the text and checks its version, to PartMeta::from_json, which takes
 * fields by their place in a key table, so that an object and an array are read by the same code.
 * One unreadable field refuses the whole document through a shared ok flag. Writing gives the
 * object form only. same_item compares a stored description with an offered one, which decides
 * whether the bytes already received can be continued.
 */
#include "qor/library/incoming/part_meta.hpp"

#include <array>

#include "json_values.hpp"
#include "qor/library/incoming/unique_json.hpp"

namespace qor_library::incoming {

namespace {

using detail::as_i64;
using detail::as_int;
using detail::as_text;
using detail::as_u64;
using detail::read_opt;

// The order is the layout of the array form, and from_json asks for fields by these indexes: a key
// moved or inserted here changes which value of an array index 8 takes as expected_size.
constexpr std::array<std::string_view, 15> kKeys = {"v",
                                                    "transfer",
                                                    "purpose",
                                                    "source",
                                                    "source_item",
                                                    "source_modified_ms",
                                                    "source_version",
                                                    "file_name",
                                                    "expected_size",
                                                    "expected_hash",
                                                    "kind",
                                                    "person",
                                                    "capture",
                                                    "created_ms",
                                                    "updated_ms"};
constexpr std::array<std::string_view, 3> kCaptureKeys = {"taken_ms", "offset_min",
                                                          "file_mtime_ms"};

// The value under a key of an object, or at the key's place in an array;
// none when missing.
template <std::size_t N>
const nlohmann::json* member(const nlohmann::json& value,
                             const std::array<std::string_view, N>& keys, std::size_t index) {
  // An array shorter than the table has no value for its last keys: [5, 60] as a capture gives
  // taken_ms 5, offset_min 60 and no file_mtime_ms.
  if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
  auto it = value.find(keys[index]);
  return it == value.end() ? nullptr : &*it;
}

// Unlike with read_opt, a missing value or a null fails the read. The T{} given back then only
// lets the caller run on to its check of ok, where the half-filled result is dropped.
template <class T, class Read>
T required(const nlohmann::json* v, bool& ok, Read read) {
  if (v == nullptr) {
    ok = false;
    return T{};
  }
  auto got = read(*v);
  if (!got) {
    ok = false;
    return T{};
  }
  return std::move(*got);
}

std::optional<PartCapture> capture_from_json(const nlohmann::json& value) {
  if (!value.is_object() && !(value.is_array() && value.size() <= kCaptureKeys.size()))
    return std::nullopt;
  PartCapture c;
  bool ok = true;
  read_opt(member(value, kCaptureKeys, 0), c.taken_ms, ok, as_i64);
  // An offset that does not fit 32 bits, such as 3000000000, refuses the capture and with it the
  // whole document; one that fits but lies beyond kMaxOffsetMin is only cleared below.
  read_opt(member(value, kCaptureKeys, 1), c.offset_min, ok, as_int<std::int32_t>);
  read_opt(member(value, kCaptureKeys, 2), c.file_mtime_ms, ok, as_i64);
  if (!ok) return std::nullopt;
  // A sender's offset is not bounded where it is made; one that no place on
  // Earth has would shift the capture day of a photo by more than a day.
  if (c.offset_min && (*c.offset_min < -kMaxOffsetMin || *c.offset_min > kMaxOffsetMin))
    c.offset_min.reset();
  return c;
}

}  // namespace

// File name, person, capture and both times are not compared, so an item offered again under
// another name still continues. Incoming::begin removes the stored part when this gives false.
bool PartMeta::same_item(const PartMeta& stored, const PartMeta& offered) {
  // A hash can only speak against a match when both sides have one; an offer without a hash still
  // matches a stored part that has it.
  const bool hash_agrees = !stored.expected_hash || !offered.expected_hash ||
                           *stored.expected_hash == *offered.expected_hash;
  return stored.transfer == offered.transfer && stored.purpose == offered.purpose &&
         stored.source == offered.source && stored.source_item == offered.source_item &&
         stored.source_modified_ms == offered.source_modified_ms &&
         stored.source_version == offered.source_version &&
         stored.expected_size == offered.expected_size && stored.kind == offered.kind &&
         hash_agrees;
}

std::optional<PartMeta> PartMeta::from_json(const nlohmann::json& value) {
  // The array form must have all 15 values, with null for an unset optional one. An object may
  // leave optional keys out, and keys not in the table are ignored.
  if (!value.is_object() && !(value.is_array() && value.size() == kKeys.size()))
    return std::nullopt;
  PartMeta m;
  bool ok = true;
  auto at = [&](std::size_t i) { return member(value, kKeys, i); };
  // Without a version the default of PartMeta stays; read_sidecar is stricter and has refused such
  // a text before it gets here.
  if (const auto* v = at(0); v != nullptr) m.v = required<std::uint64_t>(v, ok, as_u64);
  m.transfer = required<std::string>(at(1), ok, as_text);
  m.purpose = required<std::string>(at(2), ok, as_text);
  m.source = required<std::string>(at(3), ok, as_text);
  read_opt(at(4), m.source_item, ok, as_text);
  read_opt(at(5), m.source_modified_ms, ok, as_i64);
  read_opt(at(6), m.source_version, ok, as_text);
  m.file_name = required<std::string>(at(7), ok, as_text);
  m.expected_size = required<std::uint64_t>(at(8), ok, as_u64);
  read_opt(at(9), m.expected_hash, ok, as_text);
  m.kind = required<std::string>(at(10), ok, as_text);
  read_opt(at(11), m.person, ok, as_text);
  read_opt(at(12), m.capture, ok, capture_from_json);
  m.created_ms = required<std::uint64_t>(at(13), ok, as_u64);
  m.updated_ms = required<std::uint64_t>(at(14), ok, as_u64);
  if (!ok) return std::nullopt;
  return m;
}

void to_json(nlohmann::ordered_json& out, const PartCapture& c) {
  out = nlohmann::ordered_json::object();
  if (c.taken_ms) out["taken_ms"] = *c.taken_ms;
  if (c.offset_min) out["offset_min"] = *c.offset_min;
  if (c.file_mtime_ms) out["file_mtime_ms"] = *c.file_mtime_ms;
}

// Adds to the object without clearing it, so the caller must hand over an object. Unset optional
// fields get no key at all, which from_json reads back as unset.
void write_fields(nlohmann::ordered_json& o, const PartMeta& m) {
  o["v"] = m.v;
  o["transfer"] = m.transfer;
  o["purpose"] = m.purpose;
  o["source"] = m.source;
  if (m.source_item) o["source_item"] = *m.source_item;
  if (m.source_modified_ms) o["source_modified_ms"] = *m.source_modified_ms;
  if (m.source_version) o["source_version"] = *m.source_version;
  o["file_name"] = m.file_name;
  o["expected_size"] = m.expected_size;
  if (m.expected_hash) o["expected_hash"] = *m.expected_hash;
  o["kind"] = m.kind;
  if (m.person) o["person"] = *m.person;
  if (m.capture) o["capture"] = *m.capture;
  o["created_ms"] = m.created_ms;
  o["updated_ms"] = m.updated_ms;
}

void to_json(nlohmann::ordered_json& out, const PartMeta& meta) {
  out = nlohmann::ordered_json::object();
  write_fields(out, meta);
}

std::optional<PartMeta> read_sidecar(std::string_view text) {
  auto value = parse_unique_keys(text);
  if (!value) return std::nullopt;
  // The version must be there and be exactly ours; the array form carries it
  // first.
  const nlohmann::json* v = nullptr;
  if (value->is_object()) {
    auto it = value->find("v");
    if (it != value->end()) v = &*it;
  } else if (value->is_array() && !value->empty()) {
    v = &(*value)[0];
  }
  // as_u64 gives none for a text or a negative number, and none is unequal to any version, so
  // those are refused by the same comparison.
  if (v == nullptr || as_u64(*v) != kPartMetaVersion) return std::nullopt;
  return PartMeta::from_json(*value);
}

}  // namespace qor_library::incoming
