/*
 * Turns album edit entries and clash slots into the JSON lists an album page shows. Both lists
 * decode entries with read_edit and name the writer through who, which reads the device and person
 * slots of the state. edits_of filters, sorts and trims the entries it is given. clashes_of walks
 * the state's clash slots, finds the winning and losing entries by hash through the lookup, and
 * has side describe each. Missing or unreadable data leads to a null field or a skipped item, not
 * to an error.
 */
#include "qor/album/history/album_view.hpp"

#include <algorithm>
#include <vector>

#include "qor/album/ops/album_ops.hpp"
#include "qor/record/family/state/keys.hpp"

namespace qor_album::history {
namespace {

using nlohmann::json;
using qor_record::ids::Hash32;

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A value other than 2 and 3 reads as a person's edit.
std::string_view by_word(std::uint64_t by) {
  if (by == 2) return "rule";
  if (by == 3) return "ai";
  return "person";
}

// One entry type can give two words: a merge without a target is an unmerge, and a delete is an
// undelete only when deleted is explicitly false, so an absent flag still reads as delete.
std::string_view op_of(std::uint64_t type, const qor_record::body::AlbumEdit& e) {
  switch (type) {
    case qor_album::ops::kCreate: return "create";
    case qor_album::ops::kRename: return "rename";
    case qor_album::ops::kAdd: return "add";
    case qor_album::ops::kRemove: return "remove";
    case qor_album::ops::kSplit: return "split";
    case qor_album::ops::kMerge: return e.into ? "merge" : "unmerge";
    case qor_album::ops::kDelete: return e.deleted == false ? "undelete" : "delete";
    default: return "clear";
  }
}

// None when the value is not a 32-byte string; callers then skip the item.
std::optional<Hash32> hash_value(const qor_cbor::Value& v) {
  auto fixed = v.as_fixed<32>();
  if (!fixed) return std::nullopt;
  Hash32 h;
  h.bytes = *fixed;
  return h;
}

}  // namespace

// The two names are found independently, so a device without a name can still give its person, and
// the other way round.
std::pair<std::optional<std::string>, std::optional<std::string>> who(
    const State& state, const qor_record::ids::DeviceId& device) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (const auto* s = state.slot(qor_record::state::keys::device(device, "name")))
    if (const auto* t = s->value.as_text()) out.first = *t;
  if (auto person = state.device_person(device))
    if (const auto* s = state.slot(qor_record::state::keys::person(*person, "name")))
      if (const auto* t = s->value.as_text()) out.second = *t;
  return out;
}

// Pointers into entries are kept instead of copies, so the span must stay unchanged during the
// call.
json edits_of(std::string_view album, std::span<const Entry> entries, const State& state) {
  std::vector<const Entry*> kept;
  for (const Entry& e : entries) {
    auto edit = qor_album::ops::read_edit(e);
    if (!edit) continue;
    // An absent into or new_album never equals the album. A merge of b into a is therefore listed
    // under both a and b, but its unmerge, which has no target, only under b.
    if (edit->album == album || edit->into == album || edit->new_album == album) kept.push_back(&e);
  }
  // Newest first in the fold's order, whose last tie-break is the entry
  // hash.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) {
    return qor_record::entry::OrderKey::by_hash(*a) > qor_record::entry::OrderKey::by_hash(*b);
  });
  // The trim has to follow the sort, or it would keep the first 20 in span order instead of the
  // newest.
  if (kept.size() > kHistoryLength) kept.resize(kHistoryLength);
  json out = json::array();
  for (const Entry* e : kept) {
    // Only entries that already decoded as edits are in kept, so the result is dereferenced
    // without a check.
    auto edit = qor_album::ops::read_edit(*e);
    const auto [device, person] = who(state, e->author());
    json j = json::object();
    j["at_ms"] = e->hlc().wall_ms;
    j["by"] = by_word(edit->by);
    j["device"] = text_or_null(device);
    j["entry"] = qor_album::ops::entry_ref(e->hash());
    j["op"] = op_of(e->type(), *edit);
    j["person"] = text_or_null(person);
    // undo_of is left out, not set to null, when the entry undoes nothing or the value is no hash.
    if (const auto* undo = e->body().get_u(9))
      if (auto h = hash_value(*undo)) j["undo_of"] = qor_album::ops::entry_ref(*h);
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<json> side(const Entry& entry, std::string_view what, std::span<const AlbumRow> rows,
                         const State& state) {
  auto edit = qor_album::ops::read_edit(entry);
  if (!edit) return std::nullopt;
  // Stays null when the edit has no name or merge target to show.
  json value = nullptr;
  if (what == "name") {
    value = text_or_null(edit->name);
  } else if (what == "photo") {
    const auto t = entry.type();
    // Types other than create, add and remove touch a photo only indirectly, for example a split,
    // and give "auto".
    value = t == qor_album::ops::kCreate || t == qor_album::ops::kAdd ? "added"
            : t == qor_album::ops::kRemove                            ? "taken_out"
                                                                      : "auto";
  } else if (what == "merge") {
    if (edit->into) {
      const AlbumRow* row = qor_album::ops::Cx::listed(rows, *edit->into);
      // An album that is not among the rows is shown by its id.
      value = row ? row->name : *edit->into;
    }
  } else if (what == "delete") {
    value = edit->deleted == false ? "kept" : "deleted";
  }
  const auto [device, person] = who(state, entry.author());
  json j = json::object();
  j["at_ms"] = entry.hlc().wall_ms;
  // The raw number, not the word: clashes_of compares it with 2.
  j["by"] = edit->by;
  j["device"] = text_or_null(device);
  j["person"] = text_or_null(person);
  j["value"] = std::move(value);
  return j;
}

json clashes_of(std::string_view album, const State& state, const EntryLookup& lookup,
                std::span<const AlbumRow> rows) {
  // The closing slash keeps album "a" from also matching the slots of "ab".
  const std::string prefix = "clash/album/" + std::string(album) + "/";
  json out = json::array();
  for (const auto& [key, slot] : state.with_prefix(prefix)) {
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    std::string_view what;
    std::optional<std::string> photo;
    if (rest == "name") {
      what = "name";
    } else if (rest == "deleted") {
      what = "delete";
    } else if (rest == "merged_into") {
      what = "merge";
    } else if (rest.starts_with("photo/")) {
      what = "photo";
      photo = std::string(rest.substr(6));
    } else {
      continue;
    }
    // Dropping the six characters of "clash/" turns clash/album/a/name into edit/album/a/name, the
    // slot holding the winning entry's hash.
    const auto* holder_slot = state.slot("edit/" + key.substr(6));
    if (holder_slot == nullptr) continue;
    const auto* held = holder_slot->value.as_array();
    if (held == nullptr || held->empty()) continue;
    auto holder = hash_value(held->front());
    if (!holder) continue;
    const Entry* now_entry = lookup ? lookup(*holder) : nullptr;
    if (now_entry == nullptr) continue;
    auto now = side(*now_entry, what, rows, state);
    if (!now) continue;
    const auto* losers = slot.value.as_array();
    if (losers == nullptr) continue;
    // Each readable loser gives a clash of its own, so two losers yield two items with the same
    // "now".
    for (const auto& item : *losers) {
      auto lost = hash_value(item);
      if (!lost) continue;
      const Entry* other_entry = lookup(*lost);
      if (other_entry == nullptr) continue;
      auto other = side(*other_entry, what, rows, state);
      if (!other) continue;
      // Only rule against rule is dropped; a rule against a person stays.
      if ((*now)["by"] == 2 && (*other)["by"] == 2) continue;
      (*other)["entry"] = qor_album::ops::entry_ref(*lost);
      json clash = json::object();
      if (photo) clash["hash"] = *photo;
      // Copied, because the next loser needs it again.
      clash["now"] = *now;
      clash["other"] = std::move(*other);
      clash["text"] = what == "name" ? "Renamed on two devices" : "Changed on two devices";
      clash["what"] = what;
      out.push_back(std::move(clash));
    }
  }
  // by served only the rule check above and is not part of the output.
  for (auto& clash : out) {
    clash["now"].erase("by");
    clash["other"].erase("by");
  }
  return out;
}

}  // namespace qor_album::history
