/*
 * Marks a source as removed by adding one key and deleting none. Because `added` stays,
 * SourceAdded goes on refusing the ID.
 */
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/sources.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

fold::Outcome SourceRemoved::apply(fold::ApplyCx& cx) const {
  if (!detail::author_has_role_code(cx, {1})) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto source_r = body.fixed<16>(0, "source");
  if (!source_r) return invalid(source_r);
  const ids::SourceId source{*source_r};

  if (!cx.state().contains(source_key(source, "added"))) return invalid("source not added");
  if (cx.state().contains(source_key(source, "removed"))) return invalid("source removed already");

  // The key's presence is what counts: this rule and SourceUpdated test contains() and do not read
  // the value.
  cx.set(source_key(source, "removed"), true);
  return {};
}

}  // namespace qor_record::rules::other
