/*
 * Builds, groups and reads back the edits that change albums, and looks up in the folded state
 * which entry holds each record slot. New edits start in edit(), which sets type, album and range;
 * the callers then fill in the fields their type needs. Recorded edits come back through
 * read_edit(), and named_edit() puts a reference check before it and an album check after it. The
 * slot texts made here are the keys that state lookups use, so photo_slot() and clash_keys() must
 * spell a photo's slot the same way.
 */
#include "qor/album/ops/album_ops.hpp"

#include <unordered_set>

#include "qor/record/formats/rules/names.hpp"

namespace qor_album::ops {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;

// A byte string of another length, or a value of another kind, gives none rather than a cut or
// padded hash.
std::optional<Hash32> hash_of(const Value& v) {
  auto fixed = v.as_fixed<32>();
  if (!fixed) return std::nullopt;
  Hash32 h;
  h.bytes = *fixed;
  return h;
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 of "é" count as one.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string photo_slot(std::string_view album, const Hash32& photo) {
  return "album/" + std::string(album) + "/photo/" + photo.text();
}

}  // namespace

// The result points into the caller's rows, so it lasts as long as they do; null means the album
// is not listed.
const AlbumRow* Cx::listed(std::span<const AlbumRow> rows, std::string_view id) {
  for (const auto& row : rows)
    if (row.id == id) return &row;
  return nullptr;
}

std::uint64_t type_of(const AlbumEdit& e) {
  return qor_record::body::code::kAlbumEditFirst + static_cast<std::uint64_t>(e.kind);
}

// The inverse of type_of(). The subtraction and cast are unchecked, so a type from outside has to
// be range-checked first, as read_edit() does.
AlbumEdit edit(std::uint64_t type, std::string album, std::uint64_t start, std::uint64_t end) {
  AlbumEdit e;
  e.kind =
      static_cast<qor_record::body::AlbumEditKind>(type - qor_record::body::code::kAlbumEditFirst);
  e.album = std::move(album);
  e.range = {start, end};
  e.by = 1;
  return e;
}

ApiError bad(std::string_view field, std::string_view problem) {
  return ApiError::validation_failed(field).with_details(
      ApiError::validation_fields({{std::string(field), std::string(problem)}}));
}

// A missing slot, a value that is no list, an empty list and a first item that is no hash all give
// none. Callers store the result in replaces, where none means that no entry is being replaced.
std::optional<Hash32> holder(const State& state, std::string_view slot) {
  const auto* s = state.slot("edit/" + std::string(slot));
  if (s == nullptr) return std::nullopt;
  const auto* list = s->value.as_array();
  if (list == nullptr || list->empty()) return std::nullopt;
  return hash_of(list->front());
}

std::expected<std::string, ApiError> name_field(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(bad("name", "required"));
  auto it = body.find("name");
  if (it == body.end() || !it->is_string()) return std::unexpected(bad("name", "required"));
  // Cleaning comes before counting, so a name of blanks alone has length 0 and is refused as
  // required, and blanks at the ends do not use up the 80 characters.
  std::string name = qor_record::rules::clean_name(it->get_ref<const std::string&>());
  const std::size_t n = scalar_count(name);
  if (n == 0) return std::unexpected(bad("name", "required"));
  if (n > kMaxAlbumNameChars) return std::unexpected(bad("name", "too_long"));
  return name;
}

std::vector<AlbumEdit> photo_edits(const State& state, std::uint64_t type, std::string_view album,
                                   std::pair<std::uint64_t, std::uint64_t> range,
                                   std::span<const Hash32> photos,
                                   const std::optional<Hash32>& undo_of) {
  // An edit has a single replaces field, which is why photos with different holders need separate
  // edits. Photos that no entry holds compare equal as none and share a group as well.
  struct Group {
    std::optional<Hash32> holder;
    std::vector<Hash32> photos;
    std::unordered_set<Hash32> seen;
  };
  std::vector<Group> groups;
  for (const Hash32& photo : photos) {
    auto held = holder(state, photo_slot(album, photo));
    Group* into = nullptr;
    // Full groups are passed over, so 2,500 distinct photos with one holder open three groups of
    // 1,000, 1,000 and 500.
    for (auto& g : groups)
      if (g.holder == held && g.photos.size() < kMaxEditPhotos) {
        into = &g;
        break;
      }
    if (into == nullptr) {
      // Growing the vector can move the groups, so the pointer is taken after the push and is not
      // kept for the next photo.
      groups.push_back(Group{held, {}, {}});
      into = &groups.back();
    }
    if (into->seen.insert(photo).second) into->photos.push_back(photo);
  }
  std::vector<AlbumEdit> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    AlbumEdit e = edit(type, std::string(album), range.first, range.second);
    e.photos = std::move(g.photos);
    e.replaces = g.holder;
    e.undo_of = undo_of;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AlbumEdit> create(std::string_view album, std::string_view name,
                              std::span<const Hash32> photos, std::uint64_t start,
                              std::uint64_t end) {
  // Repeats are dropped over the whole list before it is cut up, so no photo appears in two of the
  // edits.
  std::vector<Hash32> distinct;
  distinct.reserve(photos.size());
  std::unordered_set<Hash32> seen;
  for (const Hash32& h : photos)
    if (seen.insert(h).second) distinct.push_back(h);
  std::vector<AlbumEdit> out;
  std::size_t at = 0;
  // The body runs once even without photos, since an empty album still needs its create. With
  // 2,500 distinct photos it gives a create of 1,000, then adds of 1,000 and 500.
  do {
    const std::size_t n = std::min(kMaxEditPhotos, distinct.size() - at);
    AlbumEdit e = edit(out.empty() ? kCreate : kAdd, std::string(album), start, end);
    if (out.empty()) e.name = std::string(name);
    e.photos.assign(distinct.begin() + static_cast<std::ptrdiff_t>(at),
                    distinct.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(e));
    at += n;
  } while (at < distinct.size());
  return out;
}

// The required parts, keys 3 and 0, are checked before an edit is built; from there on a bad field
// costs that field and not the edit.
std::optional<AlbumEdit> read_edit(std::uint64_t type, const Map& body) {
  if (type < kCreate || type > kClear) return std::nullopt;
  const auto* range = body.get_u(3);
  const auto* pair = range ? range->as_array() : nullptr;
  if (pair == nullptr || pair->size() != 2) return std::nullopt;
  auto start = (*pair)[0].as_uint();
  auto end = (*pair)[1].as_uint();
  if (!start || !end) return std::nullopt;
  const auto* album = body.get_u(0);
  const std::string* album_text = album ? album->as_text() : nullptr;
  if (album_text == nullptr) return std::nullopt;

  AlbumEdit e = edit(type, *album_text, *start, *end);
  auto text = [&](std::uint64_t key) -> std::optional<std::string> {
    const auto* v = body.get_u(key);
    const std::string* t = v ? v->as_text() : nullptr;
    return t ? std::optional<std::string>(*t) : std::nullopt;
  };
  e.name = text(1);
  // Items that are not 32-byte hashes are dropped one by one, and the rest keep their order.
  if (const auto* v = body.get_u(2); v && v->as_array())
    for (const auto& item : *v->as_array())
      if (auto h = hash_of(item)) e.photos.push_back(*h);
  // A missing key keeps the 1 that edit() set, and a value that is no unsigned number falls back
  // to the same 1.
  if (const auto* v = body.get_u(4)) e.by = v->as_uint().value_or(1);
  if (const auto* v = body.get_u(5)) e.at = v->as_uint();
  e.new_album = text(6);
  e.into = text(7);
  if (const auto* v = body.get_u(8)) e.deleted = v->as_bool();
  if (const auto* v = body.get_u(10)) e.replaces = hash_of(*v);
  return e;
}

std::optional<AlbumEdit> read_edit(const Entry& entry) {
  return read_edit(entry.type(), entry.body());
}

std::vector<std::string> split_family(const State& state, std::string_view album) {
  std::vector<std::string> family{std::string(album)};
  std::unordered_set<std::string> in{std::string(album)};
  // The list is also the work queue: children are appended while it is walked by index. If a gave
  // b and b gave c, the result is a, b, c. The set of ids seen ends the walk when splits form a
  // loop.
  for (std::size_t i = 0; i < family.size() && family.size() <= kMaxSplitFamily; ++i) {
    // The prefix is a string of its own because the push below can move the items of the family
    // list.
    const std::string prefix = "album/" + family[i] + "/split/";
    for (const auto& [key, slot] : state.with_prefix(prefix)) {
      std::string child = key.substr(prefix.size());
      if (in.insert(child).second) family.push_back(std::move(child));
      if (family.size() > kMaxSplitFamily) break;
    }
  }
  return family;
}

std::expected<std::pair<AlbumEdit, Hash32>, ApiError> named_edit(std::string_view field,
                                                                 std::string_view text,
                                                                 std::string_view album,
                                                                 const Cx& cx) {
  if (!text.starts_with("e_")) return std::unexpected(bad(field, "not_allowed_characters"));
  auto hash = Hash32::from_str(text.substr(2));
  if (!hash) return std::unexpected(bad(field, "not_allowed_characters"));
  std::optional<Entry> entry = cx.find_entry ? cx.find_entry(*hash) : std::nullopt;
  if (!entry) return std::unexpected(ApiError::not_found("no such entry"));
  auto e = read_edit(*entry);
  if (!e) return std::unexpected(bad(field, "not_an_album_edit"));
  static const State empty;
  const auto family = split_family(cx.state ? *cx.state : empty, album);
  auto in = [&](const std::optional<std::string>& id) {
    return id && std::ranges::find(family, *id) != family.end();
  };
  // One match is enough. A merge of x into this album matches through into, so it can be named
  // from the target's page although its own album is x.
  if (!in(e->album) && !in(e->into) && !in(e->new_album))
    return std::unexpected(bad(field, "other_album"));
  return std::pair{std::move(*e), *hash};
}

std::vector<std::string> clash_keys(const AlbumEdit& e) {
  const std::string base = "album/" + e.album + "/";
  std::vector<std::string> out;
  auto photos = [&] {
    for (const auto& h : e.photos) out.push_back(base + "photo/" + h.text());
  };
  // Adds, removes and clears take the default branch, with one key per photo. A split without a
  // new album gives no key, and use_other() relies on that.
  switch (type_of(e)) {
    case kCreate:
      out.push_back(base + "name");
      photos();
      break;
    case kRename: out.push_back(base + "name"); break;
    case kSplit:
      if (e.new_album) out.push_back("album/" + *e.new_album + "/name");
      break;
    case kMerge: out.push_back(base + "merged_into"); break;
    case kDelete: out.push_back(base + "deleted"); break;
    default: photos(); break;
  }
  return out;
}

std::string entry_ref(const Hash32& hash) { return "e_" + hash.text(); }

}  // namespace qor_album::ops
