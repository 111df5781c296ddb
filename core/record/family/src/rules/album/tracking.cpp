// Album keys and the record of who edited each one last.

#include <fmt/format.h>

#include "qor/record/family/rules/albums.hpp"

namespace qor_record::rules::albums {

std::string album_key(std::string_view album, std::string_view field) {
  return fmt::format("album/{}/{}", album, field);
}

std::string photo_key(std::string_view album, const ids::Hash32& photo) {
  return fmt::format("album/{}/photo/{}", album, photo);
}

bool album_exists(const state::State& state, const fold::FoldContext& context,
                  std::string_view album) {
  return context.created_albums.contains(std::string(album)) ||
         state.contains(album_key(album, "created"));
}

void record_edit(fold::ApplyCx& cx, const std::string& key,
                 const std::optional<ids::Hash32>& replaces) {
  const std::string edit_key = "edit/" + key;
  const std::string clash_key = "clash/" + key;
  const state::State& state = cx.state();

  if (const state::Slot* last = state.slot(edit_key)) {
    const qor_cbor::Array* items = last->value.as_array();
    const auto last_hash = items && !items->empty() ? (*items)[0].as_fixed<32>() : std::nullopt;
    if (last_hash) {
      const auto last_replaced = items->size() > 1 ? (*items)[1].as_fixed<32>() : std::nullopt;
      const bool saw_last = replaces && replaces->bytes == *last_hash;
      if (saw_last) {
        cx.unset(clash_key);
      } else {
        // Two devices that both started from the same edit (or both from
        // nothing) edited without seeing each other. One device's own edits
        // follow each other and never clash.
        const bool same_start = replaces ? last_replaced == replaces->bytes : !last_replaced;
        if (last->at.tie != cx.author().bytes && same_start) {
          qor_cbor::Array clashes;
          if (const state::Slot* old = state.slot(clash_key)) {
            if (const qor_cbor::Array* a = old->value.as_array()) clashes = *a;
          }
          clashes.emplace_back(*last_hash);
          cx.set(clash_key, qor_cbor::Value(std::move(clashes)));
        }
      }
    }
  }

  qor_cbor::Array edit;
  edit.emplace_back(cx.entry().hash().bytes);
  if (replaces) edit.emplace_back(replaces->bytes);
  cx.set(edit_key, qor_cbor::Value(std::move(edit)));
}

}  // namespace qor_record::rules::albums
