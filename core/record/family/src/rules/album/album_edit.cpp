// Folding one album edit. Every body key is read and every check made
// before the first write, so an edit is applied whole or not at all.

#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "qor/record/family/rules/albums.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/rules/names.hpp"

namespace qor_record::rules::albums {

using Kind = body::AlbumEditKind;

namespace {

std::unexpected<fold::Refusal> refuse(std::string_view text) {
  return std::unexpected(fold::Refusal::invalid(text));
}

std::unexpected<fold::Refusal> not_allowed() {
  return std::unexpected(fold::Refusal::not_allowed());
}

constexpr std::size_t kMaxName = 100;

fold::Outcome check_name(std::string_view name) {
  if (auto ok = check_name_len(name, kMaxName, "name"); !ok) return refuse(ok.error());
  return {};
}

fold::Outcome check_id(std::string_view id) {
  if (auto ok = check_album_id(id); !ok) return refuse(ok.error());
  return {};
}

// Whether merging `album` into `into` would close a loop: `into`, or an
// album that `into` was merged into (and so on), is `album` itself. The
// walk is bounded by the number of merges, so a loop that an older
// version of the rules let through cannot hang the fold.
bool merge_loops(const std::map<std::string, std::string>& merges, std::string_view album,
                 std::string_view into) {
  std::string_view at = into;
  // With merges B to C and C to A, merging A into B tests B, C and then A, and reports a loop. Two
  // merges allow three names to be tested, which is enough to reach the end of any path without a
  // loop.
  for (std::size_t steps = 0;; ++steps) {
    if (at == album) return true;
    if (steps == merges.size()) return false;
    auto next = merges.find(std::string(at));
    if (next == merges.end()) return false;
    at = next->second;
  }
}

}  // namespace

// Reads the keys shared by all kinds first, then lets the case for the kind read its own keys,
// check them and write. A refusal returns before the range is written at the bottom, so it leaves
// the state as it was.
fold::Outcome AlbumEdit::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return not_allowed();

  const qor_cbor::Map& map = cx.entry().body();
  Body body(map);
  auto album_view = body.text(0, "album");
  if (!album_view) return refuse(album_view.error());
  if (auto ok = check_id(*album_view); !ok) return ok;
  auto range = body.range(3, "range");
  if (!range) return refuse(range.error());
  // `by` and `undo_of` are read just to refuse a body in which they are malformed; their values
  // play no part in the fold.
  if (auto by = body.uint(4, "by"); !by) return refuse(by.error());
  if (map.get_u(9) != nullptr) {
    if (auto undo_of = body.fixed<32>(9, "undo_of"); !undo_of) return refuse(undo_of.error());
  }
  auto replaces_bytes = body.opt_fixed<32>(10, "replaces");
  if (!replaces_bytes) return refuse(replaces_bytes.error());
  std::optional<ids::Hash32> replaces;
  if (*replaces_bytes) replaces = ids::Hash32{**replaces_bytes};

  const std::string album(*album_view);
  const state::State& state = cx.state();
  fold::FoldContext& context = cx.context();
  // Notes this entry as the last edit of `key` and, going by `replaces`, records or clears a
  // clash. It writes to the state, so it may run only after the last check of its case.
  auto track = [&](const std::string& key) { record_edit(cx, key, replaces); };

  switch (static_cast<Kind>(kind_)) {
    case Kind::make: {
      auto name = body.text(1, "name");
      if (!name) return refuse(name.error());
      if (auto ok = check_name(*name); !ok) return ok;
      std::vector<ids::Hash32> photos;
      // Leaving the photos out makes an empty album, but a list that is present must have at least
      // one item, because hashes() refuses an empty one.
      if (map.get_u(2) != nullptr) {
        auto listed = body.hashes(2, "photos");
        if (!listed) return refuse(listed.error());
        photos = *std::move(listed);
      }
      if (album_exists(state, context, album)) return refuse("the album exists already");
      // Later edits look the album up in this set as well as in the state, so both are updated
      // together.
      context.created_albums.insert(album);
      cx.set(album_key(album, "created"), true);
      const std::string name_key = album_key(album, "name");
      track(name_key);
      cx.set(name_key, *name);
      for (const ids::Hash32& photo : photos) {
        const std::string key = photo_key(album, photo);
        track(key);
        cx.set(key, std::uint64_t{1});
      }
      break;
    }
    case Kind::set_name: {
      auto name = body.opt_text(1, "name");
      if (!name) return refuse(name.error());
      const std::string name_key = album_key(album, "name");
      // A missing name is a request to clear it, not an error.
      if (*name) {
        if (auto ok = check_name(**name); !ok) return ok;
        track(name_key);
        cx.set(name_key, **name);
      } else {
        // An album a person made keeps a name; one that a split produced
        // may go back to having none.
        if (state.contains(album_key(album, "created")))
          return refuse("a hand-made album keeps its name");
        track(name_key);
        cx.unset(name_key);
      }
      break;
    }
    case Kind::add_photos:
    case Kind::take_out_photos:
    case Kind::reset_photos: {
      auto photos = body.hashes(2, "photos");
      if (!photos) return refuse(photos.error());
      // 1 in the album, 2 taken out, 0 back to what the album's rule says.
      const std::uint64_t mark = kind_ == static_cast<std::uint8_t>(Kind::add_photos)        ? 1
                                 : kind_ == static_cast<std::uint8_t>(Kind::take_out_photos) ? 2
                                                                                             : 0;
      // Resetting stores an explicit 0 and does not unset the key, so the photo keeps a slot in
      // the state.
      for (const ids::Hash32& photo : *photos) {
        const std::string key = photo_key(album, photo);
        track(key);
        cx.set(key, mark);
      }
      break;
    }
    case Kind::split: {
      auto at = body.uint(5, "at");
      if (!at) return refuse(at.error());
      auto new_album = body.text(6, "new_album");
      if (!new_album) return refuse(new_album.error());
      if (auto ok = check_id(*new_album); !ok) return ok;
      auto name = body.opt_text(1, "name");
      if (!name) return refuse(name.error());
      if (*name) {
        if (auto ok = check_name(**name); !ok) return ok;
      }
      // The comparison with `album` is needed on its own: an album that was not made by hand may
      // be unknown to album_exists, and would otherwise pass as its own new half.
      if (*new_album == album || album_exists(state, context, *new_album)) {
        return refuse("the new album exists already");
      }
      const std::string made(*new_album);
      // A split result enters the context set but gets no "created" key. That missing key is what
      // later lets set_name clear its name.
      context.created_albums.insert(made);
      // Splitting album a at 500 into b stores 500 under album/a/split/b, so one album can hold
      // several splits side by side.
      cx.set(fmt::format("album/{}/split/{}", album, made), *at);
      if (*name) {
        const std::string name_key = album_key(made, "name");
        track(name_key);
        cx.set(name_key, **name);
      }
      break;
    }
    case Kind::merge: {
      auto into = body.opt_text(7, "into");
      if (!into) return refuse(into.error());
      const std::string merged_key = album_key(album, "merged_into");
      if (*into) {
        if (auto ok = check_id(**into); !ok) return ok;
        // This has to come before the map is changed below, since the walk must see the merges as
        // they were without this one.
        if (merge_loops(context.album_merges, album, **into))
          return refuse("the merge would make a loop");
        track(merged_key);
        // The context map mirrors the merged_into key. merge_loops reads the map alone, so
        // changing one without the other would let loops through or refuse valid merges.
        context.album_merges[album] = std::string(**into);
        cx.set(merged_key, **into);
      } else {
        // Without `into` the edit undoes the merge. It needs no loop check, as taking a link away
        // cannot close a loop.
        track(merged_key);
        context.album_merges.erase(album);
        cx.unset(merged_key);
      }
      break;
    }
    case Kind::delete_or_restore: {
      auto deleted = body.boolean(8, "deleted");
      if (!deleted) return refuse(deleted.error());
      const std::string key = album_key(album, "deleted");
      track(key);
      // Restoring stores false under the same key, so the key remains after a restore.
      cx.set(key, *deleted);
      break;
    }
  }

  cx.set(album_key(album, "range"), range_value(range->start, range->end));
  return {};
}

void register_rules(fold::Registry& registry) {
  // The distance from the first code becomes the kind: the third code in the range gives kind 2.
  // The order of AlbumEditKind therefore has to match the order of the codes, and both ends of the
  // range are included.
  for (std::uint64_t code = body::code::kAlbumEditFirst; code <= body::code::kAlbumEditLast;
       ++code) {
    registry.insert(code, std::make_shared<AlbumEdit>(
                              static_cast<std::uint8_t>(code - body::code::kAlbumEditFirst)));
  }
}

}  // namespace qor_record::rules::albums
