/*
 * Turns the raw keys and CBOR values under "trip/" and "place/" into typed marks. Each reader
 * walks its prefix range in key order, splits the key, and hands the rest of the key or the slot's
 * value to a small parser that returns nothing on a mismatch. A slot that does not parse is
 * skipped, so one malformed entry does not hide the others.
 */
#include <charconv>
#include <limits>

#include "qor/record/family/state/state.hpp"

namespace qor_record::state {

namespace {

// The whole text as a decimal unsigned 64-bit number.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The second test refuses trailing characters: "12x" reads as 12 but stops at the x. A number
  // past 64 bits comes back as an error in ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A CBOR integer that fits in signed 64 bits.
std::optional<std::int64_t> signed64(const qor_cbor::Value& v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto u = v.as_uint()) {
    if (*u > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto n = v.as_negative()) {
    // -1 - n, which fits while n <= 2^63 - 1.
    if (*n > kMax) return std::nullopt;
    // At the limit n = 2^63 - 1 this gives -2^63, the least signed value, with no overflow on the
    // way.
    return -1 - static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

// An album target or a range; none for a "range:" target that does not read.
std::optional<body::TripTarget> trip_target(std::string_view text) {
  constexpr std::string_view kRange = "range:";
  if (!text.starts_with(kRange))
    return body::TripTarget{body::TripTarget::Album{std::string(text)}};
  text.remove_prefix(kRange.size());
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The split is at the first hyphen: "range:10-20" gives 10 and 20, while "range:1-2-3" fails
  // because "2-3" is not a number.
  auto start = decimal(text.substr(0, dash));
  auto end = decimal(text.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  return body::TripTarget{body::TripTarget::Range{*start, *end}};
}

std::optional<body::HandPlace> hand_place(const qor_cbor::Value& v) {
  const qor_cbor::Array* a = v.as_array();
  if (a == nullptr || a->empty()) return std::nullopt;
  auto method = (*a)[0].as_uint();
  // Two shapes are read, [2, lat, lon] and [1, album]. A first item that is not an unsigned
  // integer leaves method empty, which equals neither number, and a wrong item count falls through
  // to none as well.
  if (method == std::optional<std::uint64_t>(2) && a->size() == 3) {
    auto lat = signed64((*a)[1]);
    auto lon = signed64((*a)[2]);
    if (!lat || !lon) return std::nullopt;
    return body::HandPlace{body::HandPlace::Point{*lat, *lon}};
  }
  if (method == std::optional<std::uint64_t>(1) && a->size() == 2) {
    const std::string* album = (*a)[1].as_text();
    if (album == nullptr) return std::nullopt;
    return body::HandPlace{body::HandPlace::Album{*album}};
  }
  return std::nullopt;
}

}  // namespace

std::vector<TripMark> State::trip_marks() const {
  constexpr std::string_view kTrip = "trip/";
  std::vector<TripMark> out;
  for (const auto& [key, slot] : with_prefix(kTrip)) {
    std::string_view rest = std::string_view(key).substr(kTrip.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto person = PersonId::from_str(rest.substr(0, slash));
    auto on = slot.value.as_bool();
    // This tests whether a bool was read, not what it says, so marks holding false are returned
    // too.
    if (!person || !on) continue;
    auto target = trip_target(rest.substr(slash + 1));
    if (!target) continue;
    out.push_back(TripMark{*person, std::move(*target), *on});
  }
  return out;
}

std::vector<HandSetPlace> State::hand_places() const {
  constexpr std::string_view kPlace = "place/";
  std::vector<HandSetPlace> out;
  for (const auto& [key, slot] : with_prefix(kPlace)) {
    std::string_view rest = std::string_view(key).substr(kPlace.size());
    if (rest.size() != 64) continue;
    auto photo = Hash32::from_str(rest);
    if (!photo) continue;
    auto place = hand_place(slot.value);
    if (!place) continue;
    out.push_back(HandSetPlace{*photo, std::move(*place)});
  }
  return out;
}

}  // namespace qor_record::state
