/*
 * Folds an entry that says whether a person was on a trip, the trip being named by an album ID or
 * by a range. Switching it off stores false under the same key.
 */
#include <fmt/format.h>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

fold::Outcome OnThisTrip::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto person = body.fixed<16>(0, "person");
  if (!person) return invalid(person);
  const auto album = body.opt_text(1, "album");
  if (!album) return invalid(album);
  std::optional<Range> range;
  // The range is optional, so presence is tested first: a missing key leaves `range` empty, a
  // present one must parse.
  if (body.raw().get_u(2) != nullptr) {
    const auto r = body.range(2, "range");
    if (!r) return invalid(r);
    range = *r;
  }
  const auto on = body.boolean(3, "on");
  if (!on) return invalid(on);

  // Equal means both given or both missing. Past this line exactly one has a value, so the else
  // branch below may read `range` without a test.
  if (album->has_value() == range.has_value()) return invalid("exactly one of album and range");
  std::string trip;
  if (*album) {
    if (auto ok = check_album_id(**album); !ok) return invalid(ok);
    trip = **album;
  } else {
    trip = fmt::format("range:{}-{}", range->start, range->end);
  }

  cx.set(fmt::format("trip/{}/{}", ids::PersonId{*person}.text(), trip), *on);
  return {};
}

}  // namespace qor_record::rules::other
