// The album operation planner and the operations that write more than one
// plain edit or read edits already recorded. Pure: they read the folded
// state under the record's lock and give the edits to append.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "qor/album/ops/album_ops.hpp"
#include "qor/api/fields/fields.hpp"

namespace qor_album::ops {
namespace {

using Edits = std::expected<std::vector<AlbumEdit>, ApiError>;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Without a state the plan goes ahead as if nothing had been recorded. The empty state is static
// so that the returned reference stays valid.
const State& plan_state(const Cx& cx) {
  static const State empty;
  return cx.state ? *cx.state : empty;
}

// Edits store unsigned times, and a plain cast would turn -50 into a huge number. Times before
// zero become 0, so -50 to 60 is written as 0 to 60; a range in order stays in order.
std::uint64_t raised(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

Range row_range(const AlbumRow& row) { return {raised(row.start_ms), raised(row.end_ms)}; }

std::expected<std::string, ApiError> new_album(const Cx& cx) {
  if (!cx.new_album_id) return std::string();
  return cx.new_album_id();
}

// The listed album's range, else the one recorded in the edit at hand.
Range range_of(const Cx& cx, std::string_view album, Range recorded) {
  // Undo and use_other also work on albums that are not listed, and those have no row to take a
  // range from.
  const AlbumRow* row = Cx::listed(cx.rows, album);
  return row ? row_range(*row) : recorded;
}

// Gives the bare slot name. holder() puts "edit/" in front and clashes_with() puts "clash/", so
// callers must add neither.
std::string album_slot(std::string_view album, std::string_view what) {
  return "album/" + std::string(album) + "/" + std::string(what);
}

std::optional<Hash32> holder_of(const Cx& cx, std::string_view album, std::string_view what) {
  return holder(plan_state(cx), album_slot(album, what));
}

ApiError cannot_undo() { return bad("entry", "cannot_undo"); }

// Whether the state's clash list on `slot` holds the entry.
bool clashes_with(const State& state, std::string_view slot, const Hash32& entry) {
  const auto* s = state.slot("clash/" + std::string(slot));
  if (s == nullptr) return false;
  const auto* list = s->value.as_array();
  if (list == nullptr) return false;
  for (const auto& item : *list)
    if (auto fixed = item.as_fixed<32>(); fixed && *fixed == entry.bytes) return true;
  return false;
}

// A whole JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_i64(const nlohmann::json& v) {
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own overflow check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // 1500.0 is taken as 1500 and 1500.5 is refused. The bounds are tested before the cast,
    // because casting a double that does not fit is undefined.
    const double d = v.get<double>();
    // 2^63 itself does not fit; -2^63 does.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A key present with a JSON null still gives a pointer, so callers check the kind of the value as
// well.
const nlohmann::json* field(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The name the album had before a rename.
std::expected<std::optional<std::string>, ApiError> earlier_name(const AlbumEdit& rename,
                                                                 const Cx& cx) {
  // The result has two layers: an error means the rename cannot be undone, while an empty optional
  // means the album goes back to having no recorded name. The entry the rename replaced is asked
  // first, and it must be found and readable.
  if (rename.replaces) {
    std::optional<Entry> entry = cx.find_entry ? cx.find_entry(*rename.replaces) : std::nullopt;
    if (!entry) return std::unexpected(cannot_undo());
    auto before = read_edit(*entry);
    if (!before) return std::unexpected(cannot_undo());
    if (before->name) return before->name;
  }
  // Reached when nothing was replaced or the replaced edit carried no name. An album with a
  // created slot is refused here, so the undo does not leave it nameless.
  if (plan_state(cx).contains(album_slot(rename.album, "created")))
    return std::unexpected(cannot_undo());
  return std::optional<std::string>{};
}

// Undoing appends a new edit that reverses the old one and names it in undo_of. What it replaces
// is the entry holding the slot now, which need not be the one being undone if later edits came in
// between.
Edits undo_one(const AlbumEdit& e, const Hash32& hash, const Cx& cx) {
  const State& state = plan_state(cx);
  const Range range = range_of(cx, e.album, e.range);
  auto make = [&](std::uint64_t type) {
    AlbumEdit out = edit(type, e.album, range.first, range.second);
    out.undo_of = hash;
    return out;
  };
  std::vector<AlbumEdit> out;
  switch (type_of(e)) {
    case kCreate: {
      AlbumEdit d = make(kDelete);
      d.deleted = true;
      d.replaces = holder_of(cx, e.album, "deleted");
      out.push_back(std::move(d));
      break;
    }
    case kRename: {
      auto name = earlier_name(e, cx);
      if (!name) return std::unexpected(name.error());
      AlbumEdit r = make(kRename);
      r.name = *name;
      r.replaces = holder_of(cx, e.album, "name");
      out.push_back(std::move(r));
      break;
    }
    // Both are undone by clear edits. photo_edits() looks up the present holder of each photo, so
    // one add can turn into several clears when later edits took over some of its photos.
    case kAdd:
    case kRemove: return photo_edits(state, kClear, e.album, range, e.photos, hash);
    // The undo acts on the album the split made: if a was split into n, n is merged back into a.
    // That is why make(), which is bound to the split's own album, is not used.
    case kSplit: {
      if (!e.new_album) return std::unexpected(cannot_undo());
      const Range back = range_of(cx, *e.new_album, e.range);
      AlbumEdit m = edit(kMerge, *e.new_album, back.first, back.second);
      m.undo_of = hash;
      m.into = e.album;
      m.replaces = holder_of(cx, *e.new_album, "merged_into");
      out.push_back(std::move(m));
      break;
    }
    case kMerge: {
      // Undoing a merge of x into y writes a merge edit on x with into left empty.
      AlbumEdit m = make(kMerge);
      m.replaces = holder_of(cx, e.album, "merged_into");
      if (!e.into) {
        // An unmerge goes back into the album the edit it replaced named.
        if (!e.replaces) return std::unexpected(cannot_undo());
        std::optional<Entry> entry = cx.find_entry ? cx.find_entry(*e.replaces) : std::nullopt;
        auto before = entry ? read_edit(*entry) : std::nullopt;
        if (!before || !before->into) return std::unexpected(cannot_undo());
        m.into = before->into;
      }
      out.push_back(std::move(m));
      break;
    }
    case kDelete: {
      AlbumEdit d = make(kDelete);
      // The flag is turned round. A recorded delete without a flag counts as a deletion, so its
      // undo writes false.
      d.deleted = !e.deleted.value_or(true);
      d.replaces = holder_of(cx, e.album, "deleted");
      out.push_back(std::move(d));
      break;
    }
    // Clear edits end up here, so an undo of photo changes cannot itself be undone this way.
    default: return std::unexpected(cannot_undo());
  }
  return out;
}

// The request's entries to undo: `entries` when present, else `entry`.
std::expected<std::vector<std::pair<AlbumEdit, Hash32>>, ApiError> undo_pairs(
    std::string_view album, const nlohmann::json& body, const Cx& cx) {
  std::vector<std::pair<std::string, std::string>> items;  // (field, text)
  // When entries is present it decides alone: a wrong kind or an empty list is refused, and entry
  // is not looked at.
  if (const auto* list = field(body, "entries")) {
    if (!list->is_array()) return std::unexpected(bad("entries", "not_allowed_characters"));
    if (list->empty()) return std::unexpected(bad("entries", "required"));
    // The size is checked before repeats are dropped, so 101 copies of one reference are refused
    // too.
    if (list->size() > kMaxUndoEntries) return std::unexpected(bad("entries", "out_of_range"));
    std::unordered_set<std::string> seen;
    for (const auto& item : *list) {
      if (!item.is_string()) return std::unexpected(bad("entries", "not_allowed_characters"));
      const auto& text = item.get_ref<const std::string&>();
      if (seen.insert(text).second) items.emplace_back("entries", text);
    }
  } else {
    const auto* one = field(body, "entry");
    if (one == nullptr || !one->is_string()) return std::unexpected(bad("entry", "required"));
    items.emplace_back("entry", one->get<std::string>());
  }
  std::vector<std::pair<AlbumEdit, Hash32>> pairs;
  // The first reference that fails refuses the whole request, so no partial undo is planned.
  for (const auto& [name, text] : items) {
    auto named = named_edit(name, text, album, cx);
    if (!named) return std::unexpected(named.error());
    pairs.push_back(std::move(*named));
  }
  return pairs;
}

// The album in the request is the one that stays. The edit is written on the other album, with
// that album's range and its merged_into holder.
Edits merge_op(const AlbumRow& row, const nlohmann::json& body, const Cx& cx) {
  const auto* other = field(body, "other_album_id");
  if (other == nullptr || !other->is_string())
    return std::unexpected(bad("other_album_id", "required"));
  const auto& other_id = other->get_ref<const std::string&>();
  if (other_id == row.id) return std::unexpected(bad("other_album_id", "same_album"));
  const AlbumRow* other_row = Cx::listed(cx.rows, other_id);
  if (other_row == nullptr) return std::unexpected(ApiError::not_found("no such album"));
  // Following what this album was merged into must never lead to the other
  // album; a bounded walk, since a record may hold a loop already.
  const State& state = plan_state(cx);
  // With a merged into b and b into c, a request on a that names c meets c at the second step and
  // is refused. The walk takes at most one step more than there are rows.
  std::string at = row.id;
  for (std::size_t step = 0; step <= cx.rows.size(); ++step) {
    const auto* s = state.slot(album_slot(at, "merged_into"));
    const std::string* next = s ? s->value.as_text() : nullptr;
    if (next == nullptr) break;
    if (*next == other_id) return std::unexpected(bad("other_album_id", "would_loop"));
    at = *next;
  }
  const Range range = row_range(*other_row);
  AlbumEdit m = edit(kMerge, other_id, range.first, range.second);
  m.into = row.id;
  m.replaces = holder_of(cx, other_id, "merged_into");
  return std::vector<AlbumEdit>{std::move(m)};
}

Edits split_op(const AlbumRow& row, const nlohmann::json& body, const Cx& cx) {
  const auto* at_field = field(body, "at_ms");
  std::optional<std::int64_t> at = at_field ? whole_i64(*at_field) : std::nullopt;
  if (!at) return std::unexpected(bad("at_ms", "required"));
  // The start is excluded and the end included: for an album from 100 to 200, a cut at 100 is
  // refused while 101 and 200 pass.
  if (!(row.start_ms < *at && *at <= row.end_ms))
    return std::unexpected(bad("at_ms", "out_of_range"));
  const Range range = row_range(row);
  AlbumEdit s = edit(kSplit, row.id, range.first, range.second);
  s.at = raised(*at);
  // The id is asked for after the checks, so a refused request does not use one up.
  auto made = new_album(cx);
  if (!made) return std::unexpected(made.error());
  s.new_album = std::move(*made);
  return std::vector<AlbumEdit>{std::move(s)};
}

}  // namespace

Edits undo(std::span<const std::pair<AlbumEdit, Hash32>> pairs, const Cx& cx) {
  // The new albums are gathered in a pass of their own, so the skip below works whether a split
  // comes before or after its merge in the request. For a split that made n and a merge of n into
  // g, the one edit left merges n back into the album it was split from.
  std::unordered_set<std::string> new_albums;
  for (const auto& [e, hash] : pairs)
    if (type_of(e) == kSplit && e.new_album) new_albums.insert(*e.new_album);
  std::vector<AlbumEdit> out;
  for (const auto& [e, hash] : pairs) {
    // Taking the split back takes that album away too.
    if (type_of(e) == kMerge && e.into && new_albums.contains(e.album)) continue;
    auto edits = undo_one(e, hash, cx);
    if (!edits) return std::unexpected(edits.error());
    std::ranges::move(*edits, std::back_inserter(out));
  }
  return out;
}

Edits use_other(const AlbumEdit& e, const Hash32& entry, const Cx& cx) {
  const State& state = plan_state(cx);
  const auto keys = clash_keys(e);
  // An edit without keys is refused here as well, which covers a split without a new album and a
  // photo edit without photos.
  if (std::ranges::none_of(keys, [&](const auto& k) { return clashes_with(state, k, entry); }))
    return std::unexpected(bad("entry", "not_a_clash"));
  const Range range = range_of(cx, e.album, e.range);
  // The losing values are written again as a new edit that replaces the slot's present holder.
  auto again = [&](std::uint64_t type, const std::string& album, Range r, std::string_view slot) {
    AlbumEdit out = edit(type, album, r.first, r.second);
    out.replaces = holder_of(cx, album, slot);
    return out;
  };
  switch (type_of(e)) {
    case kCreate:
    case kRename: {
      AlbumEdit r = again(kRename, e.album, range, "name");
      r.name = e.name;
      return std::vector<AlbumEdit>{std::move(r)};
    }
    case kSplit: {
      // clash_keys gave a key, so the split names its new album.
      AlbumEdit r = again(kRename, *e.new_album, range_of(cx, *e.new_album, e.range), "name");
      r.name = e.name;
      return std::vector<AlbumEdit>{std::move(r)};
    }
    case kMerge: {
      AlbumEdit m = again(kMerge, e.album, range, "merged_into");
      m.into = e.into;
      return std::vector<AlbumEdit>{std::move(m)};
    }
    case kDelete: {
      AlbumEdit d = again(kDelete, e.album, range, "deleted");
      d.deleted = e.deleted;
      return std::vector<AlbumEdit>{std::move(d)};
    }
    default: {
      // Photos whose slot does not list this entry are left alone. If an add of p1, p2 and p3
      // clashes on p2, the new add holds p2. The list cannot be empty, since the check above found
      // one of these same photo slots.
      std::vector<Hash32> lost;
      for (const auto& p : e.photos)
        if (clashes_with(state, album_slot(e.album, "photo/" + p.text()), entry)) lost.push_back(p);
      return photo_edits(state, type_of(e), e.album, range, lost, std::nullopt);
    }
  }
}

Edits merge_parts(const AlbumRow& row, const Cx& cx) {
  if (!row.facts || row.facts->cut != "places")
    return std::unexpected(bad("op", "nothing_to_merge"));
  std::vector<AlbumEdit> out;
  for (const auto& other : cx.rows) {
    // Parts belong together when their trip is equal; rows without facts are passed over.
    if (other.id == row.id || !other.facts || other.facts->trip != row.facts->trip) continue;
    const Range range = row_range(other);
    AlbumEdit m = edit(kMerge, other.id, range.first, range.second);
    m.into = row.id;
    m.replaces = holder_of(cx, other.id, "merged_into");
    out.push_back(std::move(m));
    // Exactly 100 merges pass. The 101st refuses the whole request, so a trip is not left partly
    // merged.
    if (out.size() > kMaxCompoundEdits) return std::unexpected(bad("op", "too_many_changes"));
  }
  if (out.empty()) return std::unexpected(bad("op", "nothing_to_merge"));
  return out;
}

Edits split_by_place(const AlbumRow& row, const Cx& cx) {
  // The pointers lead into the row's facts, so the row must outlive this call.
  std::vector<const qor_album::rows::PlaceRunFact*> runs;
  if (row.facts)
    for (const auto& run : row.facts->place_runs)
      if (runs.empty() || (row.start_ms < run.from_ms && run.from_ms <= row.end_ms))
        runs.push_back(&run);
  std::unordered_set<std::uint64_t> groups;
  // Runs are told apart by group and not by name, so two visits to one group alone give nothing to
  // split.
  for (const auto* run : runs) groups.insert(run->group);
  if (runs.size() < 2 || groups.size() < 2) return std::unexpected(bad("op", "nothing_to_split"));

  const Range range = row_range(row);
  // Maps each group to the album of its first visit, beginning with this album for the first run.
  // For groups 1, 2, 1 the second run is split off as a new album, and the third is split off and
  // then merged back into this one.
  std::vector<std::pair<std::uint64_t, std::string>> albums{{runs.front()->group, row.id}};
  std::vector<AlbumEdit> out;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const auto& run = *runs[i];
    AlbumEdit s = edit(kSplit, row.id, range.first, range.second);
    s.at = raised(run.from_ms);
    s.name = run.name;
    auto made = new_album(cx);
    if (!made) return std::unexpected(made.error());
    // The id is copied before it is moved into the split, because the merge or the group map below
    // still needs it.
    const std::string new_id = *made;
    s.new_album = std::move(*made);
    out.push_back(std::move(s));
    auto first =
        std::ranges::find(albums, run.group, &std::pair<std::uint64_t, std::string>::first);
    if (first != albums.end()) {
      // The new album has no row yet, so the run's own times serve as the range. The merge is
      // pushed after the split that creates its album.
      AlbumEdit m = edit(kMerge, new_id, raised(run.from_ms), raised(run.to_ms));
      m.into = first->second;
      out.push_back(std::move(m));
    } else {
      albums.emplace_back(run.group, new_id);
    }
    if (out.size() > kMaxCompoundEdits) return std::unexpected(bad("op", "too_many_changes"));
  }
  // A name that an entry already holds is kept. Otherwise the album, now cut down to its first
  // place, takes that place's name.
  if (!holder_of(cx, row.id, "name")) {
    AlbumEdit r = edit(kRename, row.id, range.first, range.second);
    r.name = runs.front()->name;
    out.push_back(std::move(r));
  }
  // The limit is tested again because the rename may be the 101st edit.
  if (out.size() > kMaxCompoundEdits) return std::unexpected(bad("op", "too_many_changes"));
  return out;
}

Edits plan(std::string_view album, const nlohmann::json& body, const Cx& cx) {
  const auto* op_field = field(body, "op");
  if (op_field == nullptr || !op_field->is_string()) return std::unexpected(bad("op", "required"));
  const std::string& op = op_field->get_ref<const std::string&>();

  // These two come before the row lookup so that they still work on an album that is merged away
  // or deleted.
  if (op == "use_other") {
    const auto* entry = field(body, "entry");
    if (entry == nullptr || !entry->is_string()) return std::unexpected(bad("entry", "required"));
    auto named = named_edit("entry", entry->get_ref<const std::string&>(), album, cx);
    if (!named) return std::unexpected(named.error());
    return use_other(named->first, named->second, cx);
  }
  if (op == "undo") {
    auto pairs = undo_pairs(album, body, cx);
    if (!pairs) return std::unexpected(pairs.error());
    return undo(*pairs, cx);
  }

  const AlbumRow* row = Cx::listed(cx.rows, album);
  if (row == nullptr) return std::unexpected(ApiError::not_found("no such album"));
  const Range range = row_range(*row);

  if (op == "rename") {
    auto name = name_field(body);
    if (!name) return std::unexpected(name.error());
    AlbumEdit r = edit(kRename, row->id, range.first, range.second);
    r.name = std::move(*name);
    // An undo of this rename finds the earlier name through this entry, so replaces must be the
    // holder at planning time.
    r.replaces = holder_of(cx, row->id, "name");
    return std::vector<AlbumEdit>{std::move(r)};
  }
  if (op == "add" || op == "remove") {
    auto hashes = qor_api::fields::hashes_field(body);
    if (!hashes) return std::unexpected(hashes.error());
    // Photos are grouped by their present holder, so one request can give several edits.
    return photo_edits(plan_state(cx), op == "add" ? kAdd : kRemove, row->id, range, *hashes,
                       std::nullopt);
  }
  if (op == "split") return split_op(*row, body, cx);
  if (op == "merge") return merge_op(*row, body, cx);
  if (op == "delete") {
    AlbumEdit d = edit(kDelete, row->id, range.first, range.second);
    d.deleted = true;
    d.replaces = holder_of(cx, row->id, "deleted");
    return std::vector<AlbumEdit>{std::move(d)};
  }
  if (op == "merge_parts") return merge_parts(*row, cx);
  if (op == "split_by_place") return split_by_place(*row, cx);
  return std::unexpected(bad("op", "out_of_range"));
}

}  // namespace qor_album::ops
