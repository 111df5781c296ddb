/*
 * Folds an entry that gives a list of photos a place or takes it away, with one state key per
 * photo. The method number decides which further body keys are read: an album ID, a latitude and
 * longitude, or none. All checks come before the first write, so a refused entry changes nothing.
 */
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

namespace {

constexpr std::uint64_t kAlbum = 1;
constexpr std::uint64_t kPoint = 2;
constexpr std::uint64_t kClear = 3;

// The methods share this key, so a photo cannot hold an album place and a point side by side.
std::string place_key(const ids::Hash32& photo) { return "place/" + photo.text(); }

}  // namespace

fold::Outcome LocationEstimate::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto photos = body.hashes(0, "photos");
  if (!photos) return invalid(photos);
  const auto method = body.uint(1, "method");
  if (!method) return invalid(method);

  // The method number leads the stored array, which tells [1, album] from [2, lat, lon] when the
  // state is read.
  qor_cbor::Value place;
  switch (*method) {
    case kAlbum: {
      const auto album = body.text(2, "album");
      if (!album) return invalid(album);
      if (auto ok = check_album_id(*album); !ok) return invalid(ok);
      place = qor_cbor::Value(qor_cbor::Array{qor_cbor::Value(kAlbum), qor_cbor::Value(*album)});
      break;
    }
    case kPoint: {
      const auto lat = body.integer(3, "lat");
      if (!lat) return invalid(lat);
      const auto lon = body.integer(4, "lon");
      if (!lon) return invalid(lon);
      // The limits themselves are allowed: a latitude of exactly kMaxLatE7 or its negative passes,
      // one step further is refused.
      if (*lat < -kMaxLatE7 || *lat > kMaxLatE7 || *lon < -kMaxLonE7 || *lon > kMaxLonE7) {
        return invalid("latitude or longitude out of range");
      }
      place = qor_cbor::Value(
          qor_cbor::Array{qor_cbor::Value(kPoint), qor_cbor::Value(*lat), qor_cbor::Value(*lon)});
      break;
    }
    // Clearing reads nothing past the method and returns here, because `place` is still unset and
    // must not reach the loop below.
    case kClear:
      for (const ids::Hash32& photo : *photos) cx.unset(place_key(photo));
      return {};
    default: return invalid("unknown method");
  }

  for (const ids::Hash32& photo : *photos) cx.set(place_key(photo), place);
  return {};
}

}  // namespace qor_record::rules::other
