// What the family record knows of cameras, read from its folded state.
// The state holds what the rules took, yet a reader takes nothing on
// trust: a value of another shape than the rules write counts as absent.
#include <algorithm>
#include <span>

#include "qor/crypto/random.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/state/engine/camera.hpp"

namespace qor_state::camera {
namespace {

constexpr std::string_view kSourcePrefix = "source/";

std::string source_key(const SourceId& source, std::string_view field) {
  return std::string(kSourcePrefix) + source.text() + "/" + std::string(field);
}

// Each current source: the id of every "source/{id}/added" whose value is
// an array and that has no "removed" key.
template <class F>
void for_each_source(const qor_record::state::State& state, F&& f) {
  for (const auto& [key, slot] : state.with_prefix(kSourcePrefix)) {
    const std::string_view rest = std::string_view(key).substr(kSourcePrefix.size());
    const auto slash = rest.find('/');
    // The rest of the key must be exactly "{id}/added", so a source's other keys are passed over
    // and each source is visited once.
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "added") continue;
    auto source = SourceId::from_str(rest.substr(0, slash));
    if (!source) continue;
    const auto* added = slot.value.as_array();
    if (added == nullptr || state.contains(source_key(*source, "removed"))) continue;
    f(*source, *added);
  }
}

// Null stands both for a missing element and for one that is not text, so callers need a single
// check.
const std::string* text_at(const qor_cbor::Array& a, std::size_t i) {
  return i < a.size() ? a[i].as_text() : nullptr;
}

// The alias pairs of a source: arrays whose first two elements are texts
// (`exactly_two`: arrays of exactly two texts).
std::vector<NamePair> alias_pairs(const qor_record::state::State& state, const SourceId& source,
                                  bool exactly_two) {
  std::vector<NamePair> out;
  for (const auto& [key, slot] : state.with_prefix(source_key(source, "alias/"))) {
    const auto* a = slot.value.as_array();
    if (a == nullptr || a->size() < 2 || (exactly_two && a->size() != 2)) continue;
    const auto* model = text_at(*a, 0);
    const auto* serial = text_at(*a, 1);
    if (model != nullptr && serial != nullptr) out.push_back({*model, *serial});
  }
  return out;
}

}  // namespace

// Sorts the sources that fit into strong ones, matched by a name pair or by model and serial, and
// a weak one, matched only by the remembered id. A single strong match wins; several are ambiguous
// and give nothing, even if a weak one exists; the weak one counts only when there is no strong
// one. One strong A and a weak B give A, while strong A and C with a weak B give nothing.
std::optional<KnownSource> known_source(const qor_record::state::State& state,
                                        const Identity& identity,
                                        const std::optional<SourceId>& remembered) {
  std::vector<KnownSource> strong;
  std::vector<KnownSource> weak;
  for_each_source(state, [&](const SourceId& source, const qor_cbor::Array& added) {
    const auto* model_text = text_at(added, 1);
    const std::string model = model_text != nullptr ? *model_text : std::string();
    std::optional<std::string> serial;
    if (added.size() > 2) {
      if (const auto* s = text_at(added, 2)) serial = *s;
    }
    // Longer arrays are accepted here by their first two texts, whereas known_pairs and
    // names_another_source want exactly two.
    const auto aliases = alias_pairs(state, source, false);
    const bool is_strong =
        std::ranges::any_of(aliases,
                            [&](const NamePair& p) { return identity.shows(p.name, p.serial); }) ||
        identity.matches_remembered(model, serial);
    const bool is_weak = !is_strong && remembered && *remembered == source;
    if (!is_strong && !is_weak) return;
    const auto* person_slot = state.slot(source_key(source, "person"));
    // A source without a readable person is no match at all and does not count towards ambiguity,
    // since the result has to say whose camera it is.
    if (person_slot == nullptr) return;
    const auto person = person_slot->value.as_fixed<16>();
    if (!person) return;
    const auto* auto_slot = state.slot(source_key(source, "auto"));
    // A missing flag, or one that is not a boolean, means not automatic, so the camera is not
    // taken as one to import by itself.
    const bool automatic = auto_slot != nullptr && auto_slot->value.as_bool().value_or(false);
    KnownSource k{automatic, source, PersonId{*person}};
    (is_strong ? strong : weak).push_back(k);
  });
  if (strong.size() == 1) return strong.front();
  if (!strong.empty()) return std::nullopt;
  if (weak.size() == 1) return weak.front();
  return std::nullopt;
}

std::vector<NamePair> known_pairs(const qor_record::state::State& state, const SourceId& source) {
  std::vector<NamePair> out;
  if (const auto* slot = state.slot(source_key(source, "added"))) {
    if (const auto* added = slot->value.as_array(); added != nullptr && added->size() >= 3) {
      // The serial decides whether the pair is listed: without a text serial there is none, while
      // a missing model becomes an empty text.
      if (const auto* serial = text_at(*added, 2)) {
        const auto* model = text_at(*added, 1);
        out.push_back({model != nullptr ? *model : std::string(), *serial});
      }
    }
  }
  auto aliases = alias_pairs(state, source, true);
  out.insert(out.end(), std::make_move_iterator(aliases.begin()),
             std::make_move_iterator(aliases.end()));
  return out;
}

// Tells whether a pair of model and serial already belongs to some other current source, by its
// added entry or by an alias. Removed sources do not count, because for_each_source skips them.
bool names_another_source(const qor_record::state::State& state, const SourceId& source,
                          const NamePair& pair) {
  bool named = false;
  for_each_source(state, [&](const SourceId& other, const qor_cbor::Array& added) {
    // The walk cannot be broken off, so once a match is found the remaining visits return here at
    // once.
    if (named || other == source) return;
    if (added.size() >= 3) {
      const auto* model = text_at(added, 1);
      const auto* serial = text_at(added, 2);
      if (model != nullptr && serial != nullptr &&
          qor_media::camera::same_loose({*model, *serial}, pair)) {
        named = true;
        return;
      }
    }
    for (const auto& p : alias_pairs(state, other, true)) {
      if (qor_media::camera::same_loose(p, pair)) named = true;
    }
  });
  return named;
}

std::optional<std::string> person_name_in(const qor_record::state::State& state,
                                          const PersonId& person) {
  const auto* slot = state.slot("person/" + person.text() + "/name");
  if (slot == nullptr) return std::nullopt;
  const auto* text = slot->value.as_text();
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// The key's presence is enough and its value is not read. If several people carry it, the first in
// the state's key order whose id can be parsed is taken.
std::optional<PersonId> shared_person_in(const qor_record::state::State& state) {
  constexpr std::string_view prefix = "person/";
  for (const auto& [key, slot] : state.with_prefix(prefix)) {
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "shared") continue;
    if (auto person = PersonId::from_str(rest.substr(0, slash))) return *person;
  }
  return std::nullopt;
}

std::expected<SourceId, qor_api::errors::ApiError> random_source_id() {
  auto bytes = qor_state::online::random_bytes16();
  if (!bytes) return std::unexpected(bytes.error());
  return SourceId{*bytes};
}

}  // namespace qor_state::camera

namespace qor_state::online {

// Gives either 16 filled bytes or an error. The zeros the array starts with never leave as an
// identifier, which matters because two of those would collide.
std::expected<std::array<std::uint8_t, 16>, qor_api::errors::ApiError> random_bytes16() {
  std::array<std::uint8_t, 16> out{};
  if (auto filled = qor_crypto::random::fill(out); !filled) {
    return std::unexpected(qor_api::errors::ApiError::internal(
        "no new identifier could be made: the system's random source failed"));
  }
  return out;
}

std::expected<qor_record::ids::PersonId, qor_api::errors::ApiError> random_person_id() {
  auto bytes = random_bytes16();
  if (!bytes) return std::unexpected(bytes.error());
  return qor_record::ids::PersonId{*bytes};
}

}  // namespace qor_state::online
