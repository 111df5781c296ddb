/*
 * Folds the entry that adds a source, with its owner and the folder kept for it. The body is read
 * in full, then text lengths and state are checked, and only then is anything written, so a
 * refusal leaves no half-made source. The writes cover the source's own keys and the owner's
 * folder keys, where the source ID serves as filler.
 */
#include <optional>
#include <string>
#include <string_view>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/sources.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

namespace {
constexpr std::size_t kMaxName = 100;
}  // namespace

fold::Outcome SourceAdded::apply(fold::ApplyCx& cx) const {
  if (!detail::author_has_role_code(cx, {1})) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto source_r = body.fixed<16>(0, "source");
  if (!source_r) return invalid(source_r);
  const auto name = body.text(1, "name");
  if (!name) return invalid(name);
  const auto kind = body.uint(2, "kind");
  if (!kind) return invalid(kind);
  const auto model = body.text(3, "model");
  if (!model) return invalid(model);
  // Two layers: the outer result says whether the field could be read, the inner optional whether
  // it was there. Hence both `!serial` and, further down, `*serial` are tested.
  const auto serial = body.opt_text(4, "serial");
  if (!serial) return invalid(serial);
  const auto person_r = body.fixed<16>(5, "person");
  if (!person_r) return invalid(person_r);
  const auto folder = body.text(6, "folder");
  if (!folder) return invalid(folder);
  const auto automatic = body.boolean(7, "auto");
  if (!automatic) return invalid(automatic);
  // The make is a nicety: a bad one costs the entry nothing but the make.
  std::optional<std::string_view> make;
  // Read through raw() because a failed reader result would refuse the entry. `make` is a view of
  // the decoded text, which has to outlive it.
  if (const qor_cbor::Value* v = body.raw().get_u(8)) {
    if (const std::string* t = v->as_text(); t && make_is_valid(*t)) make = *t;
  }

  if (auto ok = check_name_len(*name, kMaxName, "name"); !ok) return invalid(ok);
  if (auto ok = check_name_len(*model, kMaxName, "model"); !ok) return invalid(ok);
  if (auto ok = check_name_len(*folder, kMaxName, "folder"); !ok) return invalid(ok);
  if (*serial) {
    if (auto ok = check_name_len(**serial, kMaxName, "serial"); !ok) return invalid(ok);
  }

  const ids::SourceId source{*source_r};
  const ids::PersonId person{*person_r};
  // An ID is added once: not even a removed source comes back under it.
  if (cx.state().contains(source_key(source, "added"))) return invalid("source added before");
  // Without this check, folder keys would be written for a person the state does not know.
  if (!person_added(cx.state(), person)) return invalid("person not added");

  // The length tells whether a serial was given: [kind, model] or [kind, model, serial].
  qor_cbor::Array added{qor_cbor::Value(*kind), qor_cbor::Value(*model)};
  if (*serial) added.emplace_back(**serial);
  cx.set(source_key(source, "added"), qor_cbor::Value(std::move(added)));
  // Name, owner and the automatic flag get keys of their own because SourceUpdated sets each of
  // them later; the `added` array is left alone there.
  cx.set(source_key(source, "name"), *name);
  cx.set(source_key(source, "person"), person.bytes);
  cx.set(source_key(source, "auto"), *automatic);
  if (make) cx.set(source_key(source, "make"), *make);
  const std::string filler = source.text();
  // The value is this entry's order key, not a time taken from the body.
  cx.set_once(state::keys::folder(person, filler, "since"), cx.order_key().to_value());
  cx.set(state::keys::folder(person, filler, "name"), *folder);
  return {};
}

}  // namespace qor_record::rules::other
