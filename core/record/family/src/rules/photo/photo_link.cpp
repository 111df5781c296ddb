/*
 * Folds an entry that ties a linked file to a photo, with `kind_` making one class serve three
 * sorts of link. The kind decides which role codes may write, how body key 4 is read and how the
 * state key begins.
 */
#include <fmt/format.h>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

// These names begin the state keys, so changing one would part new links from those stored under
// the old name. The last return covers a number cast to LinkKind that matches no enumerator.
std::string_view link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::companion: return "companion";
    case LinkKind::derived: return "derived";
    case LinkKind::version: return "version";
  }
  return "companion";
}

fold::Outcome PhotoLink::apply(fold::ApplyCx& cx) const {
  // Derived files are made by the Photo home alone.
  const bool allowed = kind_ == LinkKind::derived ? detail::author_has_role_code(cx, {1})
                                                  : detail::author_has_role_code(cx, {1, 4});
  if (!allowed) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto photo = body.fixed<32>(0, "photo");
  if (!photo) return invalid(photo);
  const auto linked = body.fixed<32>(1, "linked file");
  if (!linked) return invalid(linked);
  const auto file_kind = body.uint(2, "kind");
  if (!file_kind) return invalid(file_kind);
  const auto size = body.uint(3, "size");
  if (!size) return invalid(size);

  // A companion with kind 2, size 5000 and name "a.txt" is stored as [2, 5000, "a.txt"]; the other
  // links stop at [2, 5000]. For a derived link, body key 4 is not looked at.
  qor_cbor::Array value{qor_cbor::Value(*file_kind), qor_cbor::Value(*size)};
  if (kind_ == LinkKind::companion) {
    const auto file_name = body.text(4, "name");
    if (!file_name) return invalid(file_name);
    if (auto ok = check_name_len(*file_name, 100, "name"); !ok) return invalid(ok);
    value.emplace_back(*file_name);
  } else if (kind_ == LinkKind::version) {
    // Only its form is checked; the time is not kept.
    const auto edited_ms = body.opt_uint(4, "edited_ms");
    if (!edited_ms) return invalid(edited_ms);
  }

  // Both hashes are in the key, so one photo can have several links of the same kind.
  cx.set_once(fmt::format("{}/{}/{}", link_kind_name(kind_), ids::Hash32{*photo}.text(),
                          ids::Hash32{*linked}.text()),
              qor_cbor::Value(std::move(value)));
  return {};
}

}  // namespace qor_record::rules::other
