/*
 * Records a deletion time for each listed photo, for authors with role code 4 alone. The author's
 * own ID is part of the key, so deletions of one photo on two phones stand side by side and no
 * device writes under another's ID.
 */
#include <fmt/format.h>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

fold::Outcome PhotoDeletedOnPhone::apply(fold::ApplyCx& cx) const {
  if (!detail::author_has_role_code(cx, {4})) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto photos = body.hashes(0, "photos");
  if (!photos) return invalid(photos);
  const auto deleted_ms = body.uint(1, "deleted_ms");
  if (!deleted_ms) return invalid(deleted_ms);

  const std::string phone = cx.author().text();
  for (const ids::Hash32& photo : *photos) {
    cx.set_once(fmt::format("phonedel/{}/{}", photo.text(), phone), *deleted_ms);
  }
  return {};
}

}  // namespace qor_record::rules::other
