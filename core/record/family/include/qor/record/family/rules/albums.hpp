#pragma once
// Album edits: one entry per change to an album (made, named, photos added,
// taken out or reset, split, merged, deleted), folded into "album/" keys.
// For every key a person edits, the rule also keeps which edit set it last
// ("edit/" + the key) and the edits that two devices made without seeing
// each other's ("clash/" + the key), so the screens can show a conflict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/context.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::rules::albums {

// One rule per entry type 20 to 27; the kind is the type code minus 20.
class AlbumEdit final : public fold::TypeRule {
 public:
  explicit AlbumEdit(std::uint8_t kind) : kind_(kind) {}

  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "AlbumEdit"; }
  std::optional<std::uint8_t> kind() const override { return kind_; }

 private:
  std::uint8_t kind_;
};

// "album/{album}/{field}"
std::string album_key(std::string_view album, std::string_view field);
// "album/{album}/photo/{photo hash}"
std::string photo_key(std::string_view album, const ids::Hash32& photo);

// Made earlier in this fold, or holding a "created" key.
bool album_exists(const state::State& state, const fold::FoldContext& context,
                  std::string_view album);

// Notes that the entry of `cx` edits `key`, replacing the edit `replaces`
// when it names one; records a clash with the last edit when neither saw
// the other. Call before changing the key.
void record_edit(fold::ApplyCx& cx, const std::string& key,
                 const std::optional<ids::Hash32>& replaces);

// Registers the rule under the type codes 20 to 27, replacing rules
// registered before under those codes.
void register_rules(fold::Registry& registry);

}  // namespace qor_record::rules::albums
