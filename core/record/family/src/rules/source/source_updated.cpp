/*
 * Folds a change to a source's name, owner, folder, automatic flag or alias, each of them
 * optional. Body form, permission, state and text lengths are checked in that order, and what is
 * needed of the old owner is read before the first write. A change of owner also sets up a folder
 * for the new one, which may take over the old folder's name.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/sources.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;
using detail::not_allowed;

namespace {

constexpr std::size_t kMaxSourceName = 100;

using Alias = std::pair<std::string_view, std::string_view>;

// Key 5, when present: [model, serial].
Read<std::optional<Alias>> alias_pair(const Body& body) {
  // A missing key is a success with an empty optional; a present key of the wrong shape is an
  // error. The pair holds views of the body's texts, so it must not outlive them.
  if (body.raw().get_u(5) == nullptr) return std::optional<Alias>{};
  const auto items = body.array(5, "alias");
  if (!items) return std::unexpected(items.error());
  if (items->size() == 2) {
    const std::string* model = (*items)[0].as_text();
    const std::string* serial = (*items)[1].as_text();
    if (model != nullptr && serial != nullptr) return Alias{*model, *serial};
  }
  return std::unexpected(std::string("body key 5 (alias): expected [model, serial] as two texts"));
}

// A missing key gives an empty optional, a boolean gives its value, and another type is refused.
// An empty result therefore means absent, not false.
Read<std::optional<bool>> opt_bool(const Body& body, std::uint64_t key, std::string_view field) {
  const qor_cbor::Value* v = body.raw().get_u(key);
  if (v == nullptr) return std::optional<bool>{};
  if (auto b = v->as_bool()) return b;
  return std::unexpected(wrong_type(key, field));
}

}  // namespace

fold::Outcome SourceUpdated::apply(fold::ApplyCx& cx) const {
  if (!detail::author_has_role_code(cx, {1, 2, 3})) return not_allowed();

  const Body body(cx.entry().body());
  const auto source_r = body.fixed<16>(0, "source");
  if (!source_r) return invalid(source_r);
  const auto name = body.opt_text(1, "name");
  if (!name) return invalid(name);
  const auto new_owner_r = body.opt_fixed<16>(2, "person");
  if (!new_owner_r) return invalid(new_owner_r);
  const auto folder = body.opt_text(3, "folder");
  if (!folder) return invalid(folder);
  const auto automatic = opt_bool(body, 4, "auto");
  if (!automatic) return invalid(automatic);
  const auto alias = alias_pair(body);
  if (!alias) return invalid(alias);

  // Presence is tested, not value: an entry whose only field is "auto" set to false still counts
  // as an update.
  if (!*name && !*new_owner_r && !*folder && !*automatic && !*alias)
    return invalid("nothing to update");
  // Mirror and Viewer computers may rename; ownership and import
  // behaviour are the Photo home's to decide.
  if ((*new_owner_r || *automatic || *alias) && cx.author_role() != state::Role::photo_home) {
    return not_allowed();
  }

  const ids::SourceId source{*source_r};
  const state::State& st = cx.state();
  if (!st.contains(source_key(source, "added")) || st.contains(source_key(source, "removed"))) {
    return invalid("source not added, or removed");
  }
  std::optional<ids::PersonId> new_owner;
  if (*new_owner_r) new_owner = ids::PersonId{**new_owner_r};
  if (new_owner && !person_added(st, *new_owner)) return invalid("person not added");

  if (*name) {
    if (auto ok = check_name_len(**name, kMaxSourceName, "name"); !ok) return invalid(ok);
  }
  if (*folder) {
    if (auto ok = check_name_len(**folder, kMaxSourceName, "folder"); !ok) return invalid(ok);
  }
  if (*alias) {
    if (auto ok = check_name_len((*alias)->first, kMaxSourceName, "alias model"); !ok)
      return invalid(ok);
    if (auto ok = check_name_len((*alias)->second, kMaxSourceName, "alias serial"); !ok)
      return invalid(ok);
  }

  // A missing slot and a value that is not 16 bytes end in the same refusal, since the folder
  // lookup below needs the present owner.
  const state::Slot* owner_slot = st.slot(source_key(source, "person"));
  const auto owner_bytes = owner_slot ? owner_slot->value.as_fixed<16>() : std::nullopt;
  if (!owner_bytes) return invalid("source owner unreadable");
  const ids::PersonId owner{*owner_bytes};
  const std::string filler = source.text();
  // Holds a copy of the folder name, so the writes below cannot disturb it. It stays empty when no
  // name is stored or the value is not text.
  std::optional<std::string> owner_folder;
  if (const state::Slot* s = st.slot(state::keys::folder(owner, filler, "name"))) {
    if (const std::string* t = s->value.as_text()) owner_folder = *t;
  }

  if (*name) cx.set(source_key(source, "name"), **name);
  if (*automatic) cx.set(source_key(source, "auto"), **automatic);
  if (*alias) {
    const auto& [model, serial] = **alias;
    // The key uses the folded form and the value the cleaned spelling: model "Cam-X" with serial
    // "12 3" is filed under alias/camx|123. Spellings that fold alike share one key, while other
    // aliases of the source stay.
    cx.set(source_key(source, "alias/" + alias_key(model, serial)),
           qor_cbor::Value(qor_cbor::Array{qor_cbor::Value(clean_name(model)),
                                           qor_cbor::Value(clean_name(serial))}));
  }
  if (new_owner) {
    // The old owner's folder keys are not touched; only the source's owner key moves on.
    cx.set(source_key(source, "person"), new_owner->bytes);
    cx.set_once(state::keys::folder(*new_owner, filler, "since"), cx.order_key().to_value());
    // The photos keep going to a folder of the same name unless the entry
    // names another one.
    const std::string new_folder_key = state::keys::folder(*new_owner, filler, "name");
    // The old name is carried over only if the entry names no folder and the new owner has none
    // stored for this source. Going from A to B copies A's name to B; going back to A keeps the
    // name A already had.
    if (!*folder && !cx.state().contains(new_folder_key) && owner_folder) {
      cx.set(new_folder_key, *owner_folder);
    }
  }
  // With a new owner in the same entry the folder name goes to that person, otherwise to the
  // present owner.
  if (*folder) cx.set(state::keys::folder(new_owner.value_or(owner), filler, "name"), **folder);
  return {};
}

}  // namespace qor_record::rules::other
